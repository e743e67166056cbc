#pragma once
// The decoder's files through a door: each written under a temporary name
// beside its name and staged, to be named at the door's durability point.
#include <memory>
#include <string>
#include <string_view>

#include "decode/sink.h"

namespace tamso {

class Door;

class DoorSink final : public OutputSink {
 public:
  // `door` is followed as it changes (the decoder's current door); when it
  // is `own`, nobody else commits it and Settle does.
  DoorSink(Door* const& door, Door& own) : door_(door), own_(own) {}

  std::string FreeName(std::string_view dir, std::string_view name,
                       std::string_view ext) const override;
  std::string PosterDir(std::string_view dir, std::string_view sub) override;
  std::unique_ptr<DecodedOutput> NewOutput() override;
  bool Settle(std::string& error) override;

 private:
  Door* const& door_;
  Door& own_;
};

}  // namespace tamso
