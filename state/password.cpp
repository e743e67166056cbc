/*
 * Scrambles and unscrambles a password by adding or subtracting, byte by byte, a key of five
 * digits taken from the end of the machine id file, or from replaceable default digits when that
 * file gives nothing. ScramblePassword and UnscramblePassword share Transform and differ only in
 * its sign. PasswordStorable runs the same addition ahead of time, so a caller can refuse a
 * password whose scrambled form would hold a zero byte or a line break.
 */
#include "state/password.h"

#include <fstream>

namespace tamso {
namespace {

std::string& MachineIdPath() {
  static std::string path = "/etc/machine-id";
  return path;
}

std::string& DefaultDigits() {
  static std::string digits = "53217";
  return digits;
}

// Each byte shifts by the key digit of its position modulo 5, wrapping mod 256; with key "53217",
// "ab" (97, 98) scrambles to 102, 101 ("fe"), and subtracting gives back 97, 98.
std::string Transform(std::string_view text, int sign) {
  const std::string key = MachineDigits();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned k = static_cast<unsigned char>(key[i % 5]) - unsigned{'0'};
    unsigned b = static_cast<unsigned char>(text[i]);
    char c = static_cast<char>((sign > 0 ? b + k : b - k) & 0xFF);
    // Output stops at the first zero byte, so only text that PasswordStorable accepts survives a
    // round trip whole.
    if (c == '\0') break;
    out += c;
  }
  return out;
}

}  // namespace

void SetMachineIdPath(std::string path) { MachineIdPath() = std::move(path); }

void SetDefaultMachineDigits(std::string digits) {
  digits.resize(5, '\0');
  DefaultDigits() = std::move(digits);
}

std::string MachineDigits() {
  std::ifstream in(MachineIdPath());
  std::string id;
  // A missing or unreadable file, or an empty first line, gives the default digits.
  if (!in || !std::getline(in, id) || id.empty()) return DefaultDigits();
  if (!id.empty() && id.back() == '\r') id.pop_back();
  // A 32-character id keeps its characters 27 to 31; a shorter id keeps all of itself and is
  // padded by the resize.
  std::string digits = id.size() > 5 ? id.substr(id.size() - 5) : id;
  digits.resize(5, '\0');
  return digits;
}

std::string ScramblePassword(std::string_view password) { return Transform(password, 1); }

std::string UnscramblePassword(std::string_view scrambled) { return Transform(scrambled, -1); }

bool PasswordStorable(std::string_view password) {
  const std::string key = MachineDigits();
  for (size_t i = 0; i < password.size(); ++i) {
    const unsigned k = static_cast<unsigned char>(key[i % 5]) - unsigned{'0'};
    const unsigned char c = static_cast<unsigned char>((static_cast<unsigned char>(password[i]) + k) & 0xFF);
    if (c == '\0' || c == '\r' || c == '\n') return false;
  }
  return true;
}

}  // namespace tamso
