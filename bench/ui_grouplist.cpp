// The group buttons of the main window over a server with 100 000 groups:
// a full LIST from the in-process peer, sorted and shown in the unsubscribed
// list, and subscribing one group of them.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "common/nntp_peer.h"
#include "common/qt_app.h"
#include "state/subscription.h"
#include "shell/main_window.h"

namespace {

using tamso::test::PeerResponder;
using tamso::test::PeerStep;
using tamso::test::PeerSteps;

std::vector<std::string> GroupNames(size_t n) {
  static const char* parts[] = {"alt", "fj", "comp", "binaries", "pictures", "misc", "sources",
                                "lang", "jp", "sci", "rec", "news", "answers", "d", "Test"};
  std::mt19937 rng(42);
  std::vector<std::string> names;
  names.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string g = parts[rng() % 15];
    for (int k = 0; k < 3; ++k) g += std::string(".") + parts[rng() % 15];
    names.push_back(g + "." + std::to_string(i));
  }
  return names;
}

// Answers LIST with the same large list every time.
class ListServer : public PeerResponder {
 public:
  explicit ListServer(const std::vector<std::string>& names) {
    std::string text = "215 list follows\r\n";
    for (const std::string& n : names) text += n + " 1000 1 y\r\n";
    text += ".\r\n";
    list_ = std::make_shared<const std::string>(std::move(text));
  }
  PeerSteps OnCommand(const std::string& command) override {
    if (command == "MODE READER") return {PeerStep::Line("200 reader")};
    if (command == "LIST") return {PeerStep::Send(list_)};
    return PeerResponder::OnCommand(command);
  }

 private:
  std::shared_ptr<const std::string> list_;
};

struct Window {
  Window() {
    form.Message = [](QMessageBox::Icon, const QString&) { std::abort(); };
    form.Confirm = [](const QString&) { return true; };
    form.show();
  }
  QApplication& app = tamso::test::EnsureQtApp();
  tamso::TForm1 form;
};

void BM_FullFetch(benchmark::State& state) {
  const auto names = GroupNames(static_cast<size_t>(state.range(0)));
  ListServer server(names);
  tamso::test::NntpPeer peer;
  peer.SetResponder(&server);
  Window w;
  w.form.Edit1->setText(QStringLiteral("127.0.0.1"));
  w.form.Edit2->setText(QString::number(peer.port()));
  for (auto _ : state) {
    w.form.Button4Click();
    QCoreApplication::processEvents();  // the list view lays itself out
  }
  if (w.form.StrSortGrid1->RowCount() != state.range(0)) state.SkipWithError("rows missing");
  state.SetItemsProcessed(state.iterations() * state.range(0));
  peer.SetResponder(nullptr);
}
BENCHMARK(BM_FullFetch)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Subscribing one group out of many. With `resort` the list first gets an
// unsubscribed group at its end, so the subscription sorts the whole list.
void BM_Subscribe(benchmark::State& state) {
  const bool resort = state.range(1) != 0;
  auto names = GroupNames(static_cast<size_t>(state.range(0)));
  Window w;
  tamso::TakeServerList(w.form.Lists, w.form.Groups, std::move(names));
  w.form.ShowGroupLists();
  for (auto _ : state) {
    state.PauseTiming();
    if (resort) {
      w.form.ListBox2->setCurrentRow(0);
      w.form.Button3Click();
    }
    w.form.StrSortGrid1->selectRow(w.form.StrSortGrid1->RowCount() / 2);
    QCoreApplication::processEvents();
    state.ResumeTiming();
    w.form.Button2Click();
    QCoreApplication::processEvents();
    state.PauseTiming();
    if (!resort) {
      w.form.ListBox2->setCurrentRow(0);
      w.form.Button3Click();
      tamso::SortEntries(w.form.Lists.unsubscribed);
      w.form.ShowGroupLists();
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Subscribe)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->ArgNames({"groups", "resort"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
