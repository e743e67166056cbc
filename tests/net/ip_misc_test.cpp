/*
 * Checks the IPv4 helpers and the news date format. LookupHost returns addresses in network byte
 * order, or kNoAddress when a name can't be resolved, and DottedAddress prints them back.
 * FormatNewsDate turns a day number plus a fraction of a day into YYMMDD HHMMSS.
 */
#include "net/ip_misc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <ostream>

#include "net/tcpip.h"

namespace tamso {
namespace {

TEST(LookupHost, TakesDottedAddressAsItStands) {
  // 0xC0000207 is the bytes C0 00 02 07, that is 192.0.2.7. htonl makes the expected value the
  // same on any host.
  EXPECT_EQ(LookupHost("192.0.2.7"), htonl(0xC0000207));
  EXPECT_EQ(DottedAddress(LookupHost("192.0.2.7")), "192.0.2.7");
}

TEST(LookupHost, ResolvesLocalhost) { EXPECT_EQ(LookupHost("localhost"), htonl(INADDR_LOOPBACK)); }

TEST(LookupHost, EmptyOrImpossibleNameHasNoAddress) {
  EXPECT_EQ(LookupHost(""), kNoAddress);
  // Ten bytes with a NUL inside. As a C string it would stop at "local".
  EXPECT_EQ(LookupHost(std::string("local\0host", 10)), kNoAddress);
}

TEST(DottedAddress, PrintsMostSignificantByteFirst) {
  EXPECT_EQ(DottedAddress(htonl(0x7F000001)), "127.0.0.1");
  EXPECT_EQ(DottedAddress(htonl(0xFFFEFD00)), "255.254.253.0");
}

struct NewsDateCase {
  double date_time;
  const char* text;
};

void PrintTo(const NewsDateCase& c, std::ostream* os) { *os << c.text; }

class FormatNewsDateTest : public ::testing::TestWithParam<NewsDateCase> {};

TEST_P(FormatNewsDateTest, FormatsTwoDigitYearAndTime) {
  EXPECT_EQ(FormatNewsDate(GetParam().date_time), GetParam().text);
}

// The fraction gives the time: 86398 of 86400 seconds is 23:59:58, 22028 seconds is 06:07:08, and
// .5 of a day is 12:00:00.
INSTANTIATE_TEST_SUITE_P(
    Dates, FormatNewsDateTest,
    ::testing::Values(NewsDateCase{36160 + 86398.0 / 86400, "981231 235958"},
                      // A hair below the second must not fall to the one before.
                      NewsDateCase{36160 + (86398.0 - 1e-6) / 86400, "981231 235958"},
                      NewsDateCase{0.0, "991230 000000"}, NewsDateCase{36526.5, "000101 120000"},
                      NewsDateCase{45351 + 22028.0 / 86400, "240229 060708"}));

}  // namespace
}  // namespace tamso
