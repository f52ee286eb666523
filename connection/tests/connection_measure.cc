// Measures the connection layer against a local server (Prosody, or
// ejabberd under PZQUEUE_TEST_SERVER=ejabberd) and prints the figures: the
// time the server takes to start, the time to log in (component handshake;
// client with TLS and SCRAM), the loop thread's processor time while connected
// and idle, and the time a stanza handed over from another thread takes to
// reach a component through the server. Not a test: nothing is asserted.
//
//   pzconnection_measure [IDLE_SECONDS]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/connection.h"
#include "tests/live/xmpp_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using pzconnection::Connection;
using pzwire::Stanza;

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A connection whose events the measuring thread can wait for.
struct Probe {
  // Guards connected, received and last_received: the handlers write them on the connection's
  // thread while the measuring thread waits for them.
  std::mutex mutex;
  std::condition_variable changed;
  // Counts logins over the probe's whole life, not per connection. The probe is used again for
  // each new connection, so the wait after login number i + 1 asks for i + 1.
  int connected = 0;
  int received = 0;
  Clock::time_point last_received;
  // Declared last and so destroyed first: the mutex and the condition variable that its handlers
  // use still exist while the connection goes away.
  std::unique_ptr<Connection> connection;

  // The handlers hold a pointer to this probe, so it must stay at its address and outlive the
  // connection they are given to.
  pzconnection::Handlers Handlers() {
    pzconnection::Handlers handlers;
    handlers.on_connected = [this](const std::string&) {
      std::lock_guard<std::mutex> lock(mutex);
      ++connected;
      changed.notify_all();
    };
    handlers.on_stanza = [this](const pzwire::Stanza&) {
      std::lock_guard<std::mutex> lock(mutex);
      ++received;
      // Taken in the handler itself, so the time the measuring thread needs to wake up is not part
      // of the latency.
      last_received = Clock::now();
      changed.notify_all();
    };
    return handlers;
  }

  bool WaitConnected(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before sleeping, so a login that finished before this call is not
    // missed. False means that 15 seconds passed without it.
    return changed.wait_for(lock, std::chrono::seconds(15),
                            [&] { return connected >= count; });
  }

  // The loop thread's processor time so far, in nanoseconds.
  int64_t LoopCpuNanoseconds() {
    std::mutex done_mutex;
    std::condition_variable done;
    int64_t result = -1;
    // CLOCK_THREAD_CPUTIME_ID reads the clock of the calling thread, so the reading has to be made
    // by a task running on the loop thread.
    connection->Post([&] {
      timespec used;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
      std::lock_guard<std::mutex> lock(done_mutex);
      result = static_cast<int64_t>(used.tv_sec) * 1000000000 + used.tv_nsec;
      // Notified with the lock held, so the waiting function cannot return and destroy `done`
      // while this call still uses it.
      done.notify_all();
    });
    std::unique_lock<std::mutex> lock(done_mutex);
    done.wait_for(lock, std::chrono::seconds(5), [&] { return result >= 0; });
    return result;
  }
};

// Processor time of all threads of this process together: the measuring thread and both loop
// threads included.
int64_t ProcessCpuNanoseconds() {
  timespec used;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return static_cast<int64_t>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  pztest::ServerOptions options;
  options.accounts = {{"alice", "alice-pw"}};
  std::string error;
  const Clock::time_point starting = Clock::now();
  auto prosody = pztest::StartServer(options, &error);
  if (!prosody) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%s started, with its account, in %.0f ms\n", prosody->name(),
              Milliseconds(Clock::now() - starting));

  constexpr int kLogins = 10;
  std::vector<double> component_ms, client_ms;
  // Declared after the server, so on each way out of main the connections are destroyed before the
  // server is.
  Probe component, client;
  // Each round logs in a new component and then a new client. The last pair is left connected for
  // the idle and latency measurements below.
  for (int i = 0; i < kLogins; ++i) {
    component.connection = Connection::NewComponent(
        {prosody->components().front(), prosody->host(),
         prosody->component_port(), prosody->component_secret()},
        component.Handlers());
    // Started after the connection object is built, so only Start() up to the connected event is
    // timed.
    Clock::time_point start = Clock::now();
    component.connection->Start();
    if (!component.WaitConnected(i + 1)) return 1;
    component_ms.push_back(Milliseconds(Clock::now() - start));
    if (i + 1 < kLogins) component.connection->Stop();

    pzconnection::ClientOptions client_options;
    client_options.jid = "alice@" + prosody->domain();
    client_options.password = "alice-pw";
    client_options.resource = "measure";
    client_options.host = prosody->host();
    client_options.port = prosody->c2s_port();
    client_options.ca_file = prosody->ca_file();
    client.connection =
        Connection::NewClient(client_options, client.Handlers());
    start = Clock::now();
    client.connection->Start();
    if (!client.WaitConnected(i + 1)) return 1;
    client_ms.push_back(Milliseconds(Clock::now() - start));
    if (i + 1 < kLogins) client.connection->Stop();
  }
  std::sort(component_ms.begin(), component_ms.end());
  std::sort(client_ms.begin(), client_ms.end());
  std::printf(
      "login, median of %d: component %.1f ms, client (TLS+SCRAM) %.1f ms\n",
      kLogins, component_ms[kLogins / 2], client_ms[kLogins / 2]);

  // Idle: both connected, nothing to do.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int64_t component_before = component.LoopCpuNanoseconds();
  int64_t client_before = client.LoopCpuNanoseconds();
  // Read last before the pause and last after it, so the process figure also takes in the two
  // closing loop readings.
  int64_t process_before = ProcessCpuNanoseconds();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  int64_t component_used = component.LoopCpuNanoseconds() - component_before;
  int64_t client_used = client.LoopCpuNanoseconds() - client_before;
  int64_t process_used = ProcessCpuNanoseconds() - process_before;
  // Nanoseconds of real time. With 10 s idle, 1,000,000 ns used gives 100 * 1e6 / 1e10 = 0.01 %,
  // and 1e6 / 1000 / 10 = 100 us/s.
  double wall_ns = idle_seconds * 1e9;
  std::printf(
      "idle for %d s: loop thread CPU component %.4f%%, client %.4f%% "
      "(%.1f us/s); whole process %.4f%%\n",
      idle_seconds, 100.0 * static_cast<double>(component_used) / wall_ns,
      100.0 * static_cast<double>(client_used) / wall_ns,
      static_cast<double>(client_used) / 1000.0 / idle_seconds,
      100.0 * static_cast<double>(process_used) / wall_ns);

  // Hand-over latency: a message sent from this thread, through Prosody,
  // until the component's loop thread has it.
  constexpr int kMessages = 500;
  std::vector<double> latency_ms;
  // One message is under way at a time: the next is sent after the last has arrived, so no figure
  // includes waiting behind earlier messages.
  for (int i = 0; i < kMessages; ++i) {
    pzwire::Stanza message("message");
    message.SetAttribute("to", prosody->components().front());
    Clock::time_point sent = Clock::now();
    client.connection->Send(message);
    std::unique_lock<std::mutex> lock(component.mutex);
    // received counts from zero over all rounds, so message i is in once the count exceeds i. An
    // arrival before the lock was taken is seen at once.
    if (!component.changed.wait_for(lock, std::chrono::seconds(5),
                                    [&] { return component.received > i; })) {
      return 1;
    }
    // The lock from the wait is still held here, which is what allows last_received to be read.
    latency_ms.push_back(Milliseconds(component.last_received - sent));
  }
  // Sorted so that percentiles are plain indexes: of 500 values, p50 is number 250 and p99 number
  // 495, counted from 0.
  std::sort(latency_ms.begin(), latency_ms.end());
  std::printf(
      "client Send() from another thread to the component's handler, via "
      "%s: p50 %.3f ms, p99 %.3f ms (%d messages)\n",
      prosody->name(), latency_ms[kMessages / 2],
      latency_ms[kMessages * 99 / 100], kMessages);
  component.connection->Stop();
  client.connection->Stop();
  return 0;
}
