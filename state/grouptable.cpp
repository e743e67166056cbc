#include "state/grouptable.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

namespace tamso {
namespace {

constexpr int64_t kNone = std::numeric_limits<int64_t>::min();

// Done number -> position of its first cell. Open addressing with linear
// probing: a done list is only added to until it is rebuilt whole.
class DoneIndex {
 public:
  int32_t Find(int64_t key) const {
    if (keys_.empty() || key == kNone) return -1;
    for (size_t i = Slot(key);; i = (i + 1) & mask_) {
      if (keys_[i] == key) return pos_[i];
      if (keys_[i] == kNone) return -1;
    }
  }
  // Adds the key unless present.
  void Insert(int64_t key, int32_t pos) {
    if ((size_ + 1) * 2 > keys_.size()) Grow();
    for (size_t i = Slot(key);; i = (i + 1) & mask_) {
      if (keys_[i] == key) return;
      if (keys_[i] == kNone) {
        keys_[i] = key;
        pos_[i] = pos;
        ++size_;
        return;
      }
    }
  }
  void Rebuild(const std::vector<int64_t>& list) {
    size_ = 0;
    size_t cap = 16;
    while (cap < list.size() * 2 + 2) cap *= 2;
    Resize(cap);
    for (size_t i = 0; i < list.size(); ++i) Insert(list[i], static_cast<int32_t>(i));
  }

 private:
  size_t Slot(int64_t key) const {
    return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  void Resize(size_t cap) {
    keys_.assign(cap, kNone);
    pos_.assign(cap, -1);
    mask_ = cap - 1;
  }
  void Grow() {
    std::vector<int64_t> keys = std::move(keys_);
    std::vector<int32_t> pos = std::move(pos_);
    Resize(keys.empty() ? 16 : keys.size() * 2);
    size_ = 0;
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] != kNone) Insert(keys[i], pos[i]);
  }

  std::vector<int64_t> keys_;
  std::vector<int32_t> pos_;
  size_t size_ = 0;
  size_t mask_ = 0;
};

// A done number: decimal digits only, within int64.
std::optional<int64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::string_view FirstWord(std::string_view entry) {
  return entry.substr(0, std::min(entry.find(' '), entry.size()));
}

// Sorts and drops repeats. Done numbers lie close together above the mark,
// so a presence map over their span does it in one pass; numbers spread
// wider than that are sorted.
void SortUnique(std::vector<int64_t>& v) {
  if (v.empty()) return;
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  const uint64_t min = static_cast<uint64_t>(*lo);
  const uint64_t span = static_cast<uint64_t>(*hi) - min + 1;
  if (span > 8 * v.size() + 65536) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return;
  }
  std::vector<uint64_t> present((span + 63) / 64);
  for (int64_t n : v) {
    uint64_t off = static_cast<uint64_t>(n) - min;
    present[off / 64] |= uint64_t{1} << (off % 64);
  }
  v.clear();
  for (size_t w = 0; w < present.size(); ++w)
    for (uint64_t bits = present[w]; bits != 0; bits &= bits - 1)
      v.push_back(static_cast<int64_t>(min + w * 64 + static_cast<unsigned>(__builtin_ctzll(bits))));
}

}  // namespace

struct GroupTable::Row {
  std::array<std::string, kFirstDoneColumn> fixed;
  std::vector<int64_t> done;
  DoneIndex index;

  void AddDone(int64_t n) {
    if (done.size() >= kDoneCapacity || n == kNone) return;
    index.Insert(n, static_cast<int32_t>(done.size()));
    done.push_back(n);
  }
};

GroupTable::GroupTable() = default;
GroupTable::~GroupTable() = default;
GroupTable::GroupTable(GroupTable&&) noexcept = default;
GroupTable& GroupTable::operator=(GroupTable&&) noexcept = default;

GroupTable::Row* GroupTable::At(int row) {
  return row >= 0 && static_cast<size_t>(row) < rows_.size() ? &rows_[static_cast<size_t>(row)]
                                                             : nullptr;
}

const GroupTable::Row* GroupTable::At(int row) const {
  return const_cast<GroupTable*>(this)->At(row);
}

int GroupTable::RowCount() const { return static_cast<int>(rows_.size()); }

int GroupTable::FindRow(std::string_view name) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].fixed[0] == name) return static_cast<int>(i);
  return -1;
}

std::string GroupTable::Cell(int row, int column) const {
  const Row* r = At(row);
  if (!r || column < 0) return {};
  if (column < kFirstDoneColumn) return r->fixed[static_cast<size_t>(column)];
  size_t i = static_cast<size_t>(column - kFirstDoneColumn);
  return i < r->done.size() ? std::to_string(r->done[i]) : std::string();
}

void GroupTable::SetCell(int row, int column, std::string text) {
  Row* r = At(row);
  if (r && column >= 1 && column < kFirstDoneColumn)
    r->fixed[static_cast<size_t>(column)] = std::move(text);
}

const std::vector<int64_t>& GroupTable::DoneList(int row) const {
  static const std::vector<int64_t> kEmpty;
  const Row* r = At(row);
  return r ? r->done : kEmpty;
}

int GroupTable::DoneColumnOf(int row, int64_t n) const {
  const Row* r = At(row);
  if (!r) return -1;
  int32_t pos = r->index.Find(n);
  return pos < 0 ? -1 : pos + kFirstDoneColumn;
}

bool GroupTable::IsArticleDone(int row, int64_t n) const { return DoneColumnOf(row, n) >= 0; }

void GroupTable::MarkArticleDone(int row, int64_t n) {
  Row* r = At(row);
  if (r && r->index.Find(n) < 0) r->AddDone(n);
}

void GroupTable::Clear() { rows_.clear(); }

bool GroupTable::ParseRow(std::string_view line, Row& row) {
  std::string_view rest = line;
  bool more = true;
  auto next_word = [&] {
    size_t blank = rest.find(' ');
    std::string_view word = rest.substr(0, blank);
    more = blank != std::string_view::npos;
    rest = more ? rest.substr(blank + 1) : std::string_view();
    return word;
  };
  for (size_t c = 0; c < row.fixed.size() && more; ++c) row.fixed[c] = next_word();
  // A line without a group name would end the table and hide the rows
  // after it.
  if (row.fixed[0].empty()) return false;
  while (more) {
    std::string_view word = next_word();
    if (word.empty()) break;  // the blank at the end of the line
    size_t dash = word.find('-');
    if (dash == std::string_view::npos) {
      if (auto n = Number(word)) row.AddDone(*n);
      continue;
    }
    std::string_view to_text = word.substr(dash + 1);
    to_text = to_text.substr(0, std::min(to_text.find('-'), to_text.size()));
    auto from = Number(word.substr(0, dash));
    auto to = Number(to_text);
    if (!from || !to) continue;
    for (int64_t n = *from; n <= *to && row.done.size() < kDoneCapacity; ++n) {
      row.AddDone(n);
      if (n == *to) break;  // keeps n from running past the int64 range
    }
  }
  return true;
}

void GroupTable::LoadGroupTable(const std::vector<std::string>& subscribed_lines) {
  rows_.clear();
  for (const std::string& line : subscribed_lines) AddRow(line);
}

bool GroupTable::AddRow(std::string_view line) {
  Row row;
  if (!ParseRow(line, row)) return false;
  rows_.push_back(std::move(row));
  return true;
}

void GroupTable::SyncGroupTable(const std::vector<std::string>& subscribed_entries) {
  if (!dirty_) return;
  for (const std::string& entry : subscribed_entries) {
    std::string_view name = FirstWord(entry);
    if (name.empty() || FindRow(name) >= 0) continue;
    Row row;
    row.fixed[0] = name;
    for (size_t c = 1; c < row.fixed.size(); ++c) row.fixed[c] = "0";
    rows_.push_back(std::move(row));
  }
  // Each entry keeps the first row of its name not kept yet, so two entries
  // of one name keep two rows of it.
  std::vector<char> keep(rows_.size(), 0);
  for (const std::string& entry : subscribed_entries) {
    std::string_view name = FirstWord(entry);
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (!keep[i] && rows_[i].fixed[0] == name) {
        keep[i] = 1;
        break;
      }
    }
  }
  size_t out = 0;
  for (size_t i = 0; i < rows_.size(); ++i)
    if (keep[i]) {
      if (out != i) rows_[out] = std::move(rows_[i]);
      ++out;
    }
  rows_.resize(out);
  dirty_ = false;
}

void GroupTable::ResetFetchedCounts() {
  for (Row& r : rows_) r.fixed[3] = "0";
}

std::string GroupTable::FormatGroupLine(int row) {
  Row* r = At(row);
  if (!r) return {};

  // An empty cell would shift the done numbers into the fields on reading.
  for (size_t c = 1; c < r->fixed.size(); ++c)
    if (r->fixed[c].empty()) r->fixed[c] = "0";

  // A mark that is not a number keeps every done number and stays as it is.
  const std::optional<int64_t> mark_number = Number(r->fixed[2]);
  const int64_t mark = mark_number.value_or(0);
  std::vector<int64_t>& done = r->done;
  bool in_order = true;
  for (size_t i = 0; i < done.size() && in_order; ++i)
    in_order = done[i] >= mark && (i == 0 || done[i - 1] < done[i]);
  if (!in_order) {
    done.erase(std::remove_if(done.begin(), done.end(), [&](int64_t n) { return n < mark; }),
               done.end());
    SortUnique(done);
    r->index.Rebuild(done);
  }

  // Advance the mark over the done numbers that follow it without a gap; the
  // line's done runs start at the new mark.
  size_t first = 0;
  if (mark_number && !done.empty() && done[0] == mark) {
    size_t k = 0;
    while (k + 1 < done.size() && done[k + 1] - 1 == done[k]) ++k;
    r->fixed[2] = std::to_string(done[k]);
    first = k;
  }

  std::string line;
  line.reserve(64 + (done.size() - first) * 8);
  for (const std::string& cell : r->fixed) {
    line += cell;
    line += ' ';
  }
  char buf[24];
  auto put = [&](int64_t n) {
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    line.append(buf, res.ptr);
  };
  for (size_t i = first; i < done.size();) {
    size_t j = i;
    while (j + 1 < done.size() && done[j + 1] - 1 == done[j]) ++j;
    if (i != first) line += ' ';
    put(done[i]);
    if (j > i) {
      line += '-';
      put(done[j]);
    }
    i = j + 1;
  }
  return line;
}

}  // namespace tamso
