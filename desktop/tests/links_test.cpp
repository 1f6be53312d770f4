#include <gtest/gtest.h>

#include "shell/links.h"

using namespace kelo;

namespace {
constexpr const char* kInvalid = "Invalid link.";
constexpr const char* kNotWeb = "Only web links can open outside KELO.";
constexpr const char* kLocal = "Local application links stay inside KELO.";
}  // namespace

TEST(ExternalURL, AcceptsWebAddressesInTheirNormalForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://example.com/path?q=1#top", "https://example.com/path?q=1#top"},
      {"HTTPS://Example.COM/A?B=C", "https://example.com/A?B=C"},
      {"http://example.com", "http://example.com"},
      {"https://example.com:8443/a%20b", "https://example.com:8443/a%20b"},
      {"https://example.com/a b?c d#e f", "https://example.com/a%20b?c%20d#e%20f"},
      {"https://example.com/caf\u00e9/<x>", "https://example.com/caf%C3%A9/%3Cx%3E"},
      // Only literals are checked: a name that resolves to a private address is fine.
      {"https://printer.lan/", "https://printer.lan/"},
      {"https://127.0.0.1.example.com/", "https://127.0.0.1.example.com/"},
      {"https://8.8.8.8/", "https://8.8.8.8/"},
      {"https://172.32.0.1/", "https://172.32.0.1/"},
      {"https://169.255.0.1/", "https://169.255.0.1/"},
      {"https://[2001:DB8::1]:8443/x", "https://[2001:db8::1]:8443/x"},
      {"https://[fec0::1]/", "https://[fec0::1]/"},
  };
  for (const auto& c : cases) {
    auto got = externalURL(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.errorText();
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(ExternalURL, RefusesWithTheReasonForTheUser) {
  const std::string longest = "https://example.com/" + std::string(16384 - 20, 'a');
  ASSERT_EQ(longest.size(), 16384u);
  EXPECT_TRUE(externalURL(longest));

  struct Case {
    std::string in;
    const char* error;
  } cases[] = {
      {longest + "a", kInvalid},
      {"https://example.com/\n", kInvalid},
      {"https://example.com/\r", kInvalid},
      {std::string("https://example.com/\0", 21), kInvalid},
      {"http://localhost\n:8765/", kInvalid},  // refused before it is parsed

      {"ftp://example.com/", kNotWeb},
      {"mailto:someone@example.com", kNotWeb},
      {"javascript:alert(1)", kNotWeb},
      {"file:///etc/passwd", kNotWeb},
      {"https://user@example.com/", kNotWeb},
      {"https://user:secret@example.com/", kNotWeb},
      {"https://@example.com/", kNotWeb},
      {"https:///path", kNotWeb},
      {"https://:443/", kNotWeb},
      {"https:example.com", kNotWeb},
      {"", kNotWeb},
      {"not a link", kNotWeb},
      {"https://exa mple.com/", kNotWeb},
      {"https://ex<ample.com/", kNotWeb},
      {"https://[::1/", kNotWeb},
      {"https://[zz::1]/", kNotWeb},
      {"https://[fe80::1%25eth0]/", kNotWeb},

      {"http://localhost:8765/", kLocal},
      {"https://LOCALHOST/", kLocal},
      {"https://app.localhost/", kLocal},
      {"http://localhost./", kLocal},
      {"http://127.0.0.1:8765/", kLocal},
      {"http://127.0.0.1:48791/", kLocal},
      {"http://127.9.9.9/", kLocal},
      {"http://10.1.2.3/", kLocal},
      {"http://172.16.0.1/", kLocal},
      {"http://172.31.255.255/", kLocal},
      {"http://192.168.1.10/", kLocal},
      {"http://169.254.169.254/", kLocal},
      {"http://0.0.0.0/", kLocal},
      {"http://[::1]/", kLocal},
      {"http://[::1]:48791/", kLocal},
      {"http://[::]/", kLocal},
      {"http://[fd00::1]/", kLocal},
      {"http://[FC00::1]/", kLocal},
      {"http://[fe80::1]/", kLocal},
      {"http://[febf::1]/", kLocal},
      // IPv4-mapped IPv6 literals of refused ranges.
      {"http://[::ffff:127.0.0.1]/", kLocal},
      {"http://[::ffff:c0a8:10a]/", kLocal},
      // IPv4 literals the way browsers also read them.
      {"http://127.0.0.1./", kLocal},
      {"http://2130706433/", kLocal},
      {"http://127.1/", kLocal},
      {"http://0x7f.0.0.1/", kLocal},
      {"http://0177.0.0.1/", kLocal},
      {"http://0/", kLocal},
  };
  for (const auto& c : cases) {
    auto got = externalURL(c.in);
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.errorText(), c.error) << c.in;
  }
}
