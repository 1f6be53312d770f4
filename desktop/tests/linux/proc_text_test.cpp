#include <gtest/gtest.h>

#include "platform/linux/proc_text.h"

using namespace kelo;

TEST(ProcessTable, FindsOnlyLoopbackListenersOnThePort) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  auto row = [](const char* local, const char* state, int uid, int inode) {
    return std::string("   0: ") + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + " 0 " + std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
  };
  const std::string table = header + row("0100007F:223D", "0A", 1000, 111) +  // 127.0.0.1:8765 listening
                            row("00000000:223D", "0A", 1000, 222) +           // 0.0.0.0:8765
                            row("0100007F:223E", "0A", 1000, 333) +           // another port
                            row("0100007F:223D", "01", 1000, 444) +           // established
                            row("0200007F:223D", "0A", 1000, 555);            // 127.0.0.2
  auto found = platform::listeningSockets(table, 8765);
  ASSERT_TRUE(found.ok()) << found.errorText();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().inode, 111u);
  EXPECT_EQ(found->front().uid, 1000u);

  auto none = platform::listeningSockets(header, 8765);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  for (const std::string& bad : {header + "   0: 0100007F:223D 00000000:0000 0A\n",
                                 header + row("0100007F223D", "0A", 1, 1), header + row("ZZ00007F:223D", "0A", 1, 1)}) {
    auto r = platform::listeningSockets(bad, 8765);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.errorText(), "Invalid Linux listener table");
  }
}

TEST(ProcessTable, SplitsTheCommandLine) {
  using namespace std::string_literals;
  auto args = platform::splitCommandLine("python3\0-m\0uvicorn\0"s);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(*args, (std::vector<std::string>{"python3", "-m", "uvicorn"}));

  // A rewritten title without the final NUL still splits.
  args = platform::splitCommandLine("a\0b"s);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(*args, (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(platform::splitCommandLine("").errorText(), "Empty Clips process command");

  std::string many;
  for (int i = 0; i < 65; ++i) many += "x"s + '\0';
  EXPECT_EQ(platform::splitCommandLine(many).errorText(), "Invalid Clips process arguments");
  many.resize(many.size() - 2);  // 64 arguments
  EXPECT_TRUE(platform::splitCommandLine(many).ok());

  args = platform::splitCommandLine(std::string(10000, 'a') + '\0');
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->front().size(), 8192u);

  EXPECT_EQ(platform::splitCommandLine(std::string((1 << 20) + 1, 'a')).errorText(),
            "Linux could not read the previous Clips command");
}

TEST(ProcessTable, ReadsTheRealUserFromTheStatus) {
  const struct {
    std::string status;
    std::optional<uid_t> want;
  } cases[] = {
      {"Name:\tpython3\nUid:\t1000\t0\t0\t0\nGid:\t1000\t1000\t1000\t1000\n", 1000},
      {"Uid:  0 1000 1000 1000\n", 0},
      {"Name:\tpython3\nGid:\t1000\n", std::nullopt},
      {"Uid:\tnobody\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto uid = platform::realUserOf(c.status);
    if (c.want) {
      ASSERT_TRUE(uid.ok()) << c.status;
      EXPECT_EQ(*uid, *c.want) << c.status;
    } else {
      EXPECT_EQ(uid.errorText(), "unreadable process status") << c.status;
    }
  }
}
