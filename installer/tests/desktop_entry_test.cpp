#include "desktop_entry.h"

#include <gtest/gtest.h>

namespace kelo::setup {
namespace {

TEST(DesktopEntry, ExecQuoting) {
  struct Case {
    std::vector<std::string> argv;
    const char* want;
  };
  const Case cases[] = {
      {{"/home/ann/.local/share/Programs/KELO/KELO"}, R"("/home/ann/.local/share/Programs/KELO/KELO")"},
      {{"/home/a b/KELO", "--uninstall"}, R"("/home/a b/KELO" "--uninstall")"},
      // Inside quotes " ` $ and \ take a backslash; then the string rules
      // double every backslash.
      {{"/x/\"q\"/K"}, R"("/x/\\"q\\"/K")"},
      {{"/x/$HOME/`id`/K"}, R"("/x/\\$HOME/\\`id\\`/K")"},
      {{"/x/back\\slash/K"}, R"("/x/back\\\\slash/K")"},
      {{"/x/100%/K"}, R"("/x/100%%/K")"},
      {{"/x/semi;amp&/K"}, R"("/x/semi;amp&/K")"},
      {{"/x/tab\there/K"}, R"("/x/tab\there/K")"},
  };
  for (const auto& c : cases) {
    auto got = execLine(c.argv);
    ASSERT_TRUE(got.ok()) << c.argv[0];
    EXPECT_EQ(*got, c.want) << c.argv[0];
  }
  EXPECT_FALSE(execLine({std::string("/x/bell\a/K")}).ok());
  EXPECT_FALSE(execLine({std::string("/x/\xff/K")}).ok());
}

TEST(DesktopEntry, WholeFile) {
  auto text = desktopEntry({.name = "Uninstall KELO",
                            .description = "Remove KELO",
                            .target = "/home/a b/Programs/KELO/Uninstall-KELO",
                            .args = {"--uninstall"},
                            .icon = "/home/a b/Programs/KELO/KELO.svg",
                            .categories = "Utility;"});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "[Desktop Entry]\nType=Application\nVersion=1.4\nName=Uninstall KELO\nComment=Remove KELO\n"
            "Exec=\"/home/a b/Programs/KELO/Uninstall-KELO\" \"--uninstall\"\n"
            "Path=/home/a b/Programs/KELO\nIcon=/home/a b/Programs/KELO/KELO.svg\nTerminal=false\n"
            "Categories=Utility;\n");
}

}  // namespace
}  // namespace kelo::setup
