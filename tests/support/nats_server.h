// A real nats-server for a test: on 127.0.0.1 at a free port, with
// JetStream storing in a folder of the test. Stop and Start again keep the
// port and the store, as a restarted server would. Every wait is bounded.
//
// Thread-safety: one test thread drives it; owns the child process.
#ifndef QEL_TESTS_SUPPORT_NATS_SERVER_H
#define QEL_TESTS_SUPPORT_NATS_SERVER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace qel_test {

class NatsServer {
 public:
  // server_path: the nats-server program; store_dir: JetStream's folder;
  // log_file: the server's output.
  NatsServer(std::string server_path, std::string store_dir, std::string log_file)
      : m_path(std::move(server_path)), m_store(std::move(store_dir)), m_log(std::move(log_file)) {}
  ~NatsServer() { Stop(); }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the server (on a free port the first time, on the same port after
  // a Stop) and waits until it takes connections; false if it does not
  // within the bound.
  bool Start(std::chrono::seconds bound = std::chrono::seconds(20)) {
    if (m_port == 0) m_port = FreePort();
    if (m_port == 0) return false;
    const std::string port = std::to_string(m_port);
    m_pid = fork();
    if (m_pid == 0) {
      const int fd = open(m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
      }
      execl(m_path.c_str(), m_path.c_str(), "-a", "127.0.0.1", "-p", port.c_str(), "-js", "-sd", m_store.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    if (m_pid < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;  // it exited: the port was taken or the flags refused
      }
      if (Accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // SIGTERM (the server's own clean stop), SIGKILL if it has not ended
  // within the bound.
  void Stop(std::chrono::seconds bound = std::chrono::seconds(15)) {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_pid = -1;
  }

  int Port() const { return m_port; }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(m_port); }

 private:
  static int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
  }
  bool Accepts() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(m_port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  std::string m_path;
  std::string m_store;
  std::string m_log;
  int m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace qel_test

#endif  // QEL_TESTS_SUPPORT_NATS_SERVER_H
