/*
 * Adapts the decoder's output to a Door. Each decoded file is written through a FileWriter.
 * Finishing hands the writer to the door, which stages the file under its temporary name until the
 * door commits. DoorSink picks free names by also asking the door which names are already staged.
 * It commits the door itself only when that door is its own.
 */
#include "door/decodesink.h"

#include "decode/all_dec.h"
#include "decode/naming.h"
#include "door/door.h"
#include "door/fsutil.h"

namespace tamso {
namespace {

// Every call is forwarded to the FileWriter except Finish, which stages the file with the door
// instead of naming it.
class DoorOutput final : public DecodedOutput {
 public:
  explicit DoorOutput(Door& door) : door_(door) {}

  // The name was just found free (FreeName), and the door never names a
  // file over another: no second look.
  bool Create(const std::string& path) override { return w_.Create(path, false); }
  char* Reserve(size_t n) override { return w_.Reserve(n); }
  bool Commit(size_t k) override { return w_.Commit(k); }
  bool Write(std::string_view bytes) override { return w_.Write(bytes); }
  std::string_view buffered() const override { return w_.buffered(); }
  void Discard() override { w_.Discard(); }
  bool WriteAt(uint64_t offset, std::string_view bytes) override {
    return w_.WriteAt(offset, bytes);
  }
  bool Finish() override { return door_.Stage(w_); }
  void Abandon() override { w_.Abandon(); }
  const std::string& error() const override { return w_.error(); }

 private:
  Door& door_;
  FileWriter w_;
};

}  // namespace

std::string DoorSink::FreeName(std::string_view dir, std::string_view name,
                               std::string_view ext) const {
  // Copied so that the lambda asks the door that is current at this call.
  const Door* door = door_;
  return UniqueOutputName(dir, name, ext,
                          [door](const std::string& path) { return door->Taken(path); });
}

std::string DoorSink::PosterDir(std::string_view dir, std::string_view sub) {
  std::string poster(dir);
  if (poster.size() > 1 && poster.back() == '/') poster.pop_back();
  poster += sub;
  if (!PathExists(poster)) MakeDirectory(poster);
  // A missing directory would send the file to the program's directory,
  // outside the output directory.
  return IsDirectory(poster) ? poster : std::string();
}

std::unique_ptr<DecodedOutput> DoorSink::NewOutput() { return std::make_unique<DoorOutput>(*door_); }

bool DoorSink::Settle(std::string& error) {
  // Another door is committed by its owner. Only the sink's own door gets its open article ended
  // and is committed here.
  if (door_ != &own_) return true;
  own_.EndArticle({});
  if (own_.Commit()) return true;
  error = own_.error();
  return false;
}

// The sink gets a reference to the member door_, not its value, so later pointing door_ at another
// door redirects the sink too.
TDecode::TDecode()
    : own_door_(std::make_unique<Door>()),
      door_(own_door_.get()),
      sink_(std::make_unique<DoorSink>(door_, *own_door_)),
      last_pump_(std::chrono::steady_clock::now()) {}

TDecode::~TDecode() = default;

}  // namespace tamso
