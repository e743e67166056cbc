// The stored-state parsers: tamso.ini and dedarud as a user's disk may hold
// them, cut, edited by hand or damaged.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "state/dates.h"
#include "state/grouptable.h"
#include "state/ini.h"
#include "state/readstate.h"
#include "state/settings.h"

using namespace tamso;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Every key reads; a written value reads back as written.
  IniFile ini;
  ini.Parse(text);
  for (const SettingKey& k : SettingKeys()) {
    auto v = ini.Read(k.section, k.name);
    if (v) ParseShortDate(*v);
  }
  // A value is kept up to its first LF, the line's end.
  const std::string value(text.substr(0, std::min<size_t>(text.find('\n'), 64)));
  ini.Write("DECO", "PASS", value);
  if (ini.Read("DECO", "PASS") != value) std::abort();
  IniFile again;
  again.Parse(ini.Bytes());
  if (again.Bytes() != ini.Bytes()) std::abort();

  // A saved group line loads into a row that formats to the same line.
  GroupLists lists;
  GroupTable table;
  ParseReadState(text, lists, table);
  std::vector<std::string> lines;
  for (int r = 0; r < table.RowCount(); ++r) lines.push_back(table.FormatGroupLine(r));
  GroupTable reread;
  reread.LoadGroupTable(lines);
  for (int r = 0; r < reread.RowCount(); ++r)
    if (reread.FormatGroupLine(r) != lines[static_cast<size_t>(r)]) std::abort();
  return 0;
}
