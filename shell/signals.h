#pragma once
// SIGTERM, SIGINT and SIGHUP as an event: a logout or a desktop shutdown
// closes the main window as its close box does, so the state is saved. The
// handler only writes to a pipe; the call runs on the event loop, or inside
// a run's pump.
#include <QObject>
#include <functional>

class QSocketNotifier;

namespace tamso {

class TSignalCloser : public QObject {
  Q_OBJECT

 public:
  // One per process.
  explicit TSignalCloser(std::function<void()> on_signal, QObject* parent = nullptr);
  ~TSignalCloser() override;

 private:
  std::function<void()> on_signal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tamso
