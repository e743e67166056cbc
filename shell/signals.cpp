/*
 * SIGTERM, SIGINT and SIGHUP become a call on the Qt event loop through a self-pipe. The handler
 * writes the signal number as one byte into the nonblocking pipe, and a socket notifier on the
 * read end drains it and runs the stored callback. The destructor restores default handling before
 * closing the pipe.
 */
#include "shell/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace tamso {

namespace {

int signal_pipe[2] = {-1, -1};
const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void OnSignal(int sig) {
  // The write may change errno, so it is restored for the interrupted code.
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n =
      ::write(signal_pipe[1], &byte, 1);  // full pipe: one is pending anyway
  errno = saved;
}

}  // namespace

TSignalCloser::TSignalCloser(std::function<void()> on_signal, QObject* parent)
    : QObject(parent), on_signal_(std::move(on_signal)) {
  // If the pipe cannot be made, no handler is installed and the signals keep their previous
  // handling.
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char buf[16];
    // Every pending byte is drained, so several signals collapse into one callback and the
    // notifier does not fire again for them.
    while (::read(signal_pipe[0], buf, sizeof buf) > 0) {
    }
    if (on_signal_) on_signal_();
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}

TSignalCloser::~TSignalCloser() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  delete notifier_;
  for (int& fd : signal_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace tamso
