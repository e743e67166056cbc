#pragma once
// The machine-keyed scrambling of the stored news-server password. It only
// keeps the password from being readable at a glance; it is no encryption.
#include <string>
#include <string_view>

namespace tamso {

// Five bytes that stay the same on one machine: the last five characters of
// the machine id (/etc/machine-id); a shorter id is padded with zero bytes.
// When the id cannot be read, the default digits stand in.
std::string MachineDigits();

// Where MachineDigits reads from, and the digits it falls back to.
void SetMachineIdPath(std::string path);
void SetDefaultMachineDigits(std::string digits);

// Byte i becomes (byte + k) mod 256, k being byte (i mod 5) of MachineDigits
// minus '0'; the result ends before the first zero byte. Any length works.
std::string ScramblePassword(std::string_view password);
// The reverse, subtracting instead.
std::string UnscramblePassword(std::string_view scrambled);

// False when the scrambled form of the password would hold a zero byte or a
// line break: the settings file could not keep it whole, so it is refused
// rather than stored cut.
bool PasswordStorable(std::string_view password);

}  // namespace tamso
