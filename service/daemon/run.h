// The run mode of pzqueue-service: connect as a component, feed the queue
// logic, commit to the store, then send. `config` was loaded from
// `config_path`, which a SIGHUP reads again. Returns the exit status.
#ifndef PZQUEUE_SERVICE_DAEMON_RUN_H_
#define PZQUEUE_SERVICE_DAEMON_RUN_H_

#include <string>

#include "service/config/config.h"

namespace pzservice {

int RunService(const ServiceConfig& config, const std::string& config_path);

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_DAEMON_RUN_H_
