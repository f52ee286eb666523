// The run mode of pzqueue-service: connect as a component, feed the queue
// logic, commit to the store, then send. Returns the exit status.
#ifndef PZQUEUE_SERVICE_DAEMON_RUN_H_
#define PZQUEUE_SERVICE_DAEMON_RUN_H_

#include "service/config/config.h"

namespace pzservice {

int RunService(const ServiceConfig& config);

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_DAEMON_RUN_H_
