// Project merging of the workspace store.
#include <gtest/gtest.h>

#include "shell/workspace.h"

using namespace kelo;

namespace {

struct MergeCase {
  const char* name;
  const char* stored;    // file bytes
  const char* incoming;  // projects list
  const char* marks;     // deletion marks object
  // "id:name" of each merged project in order, or "error:" and the message.
  std::vector<std::string> want;
};

std::vector<std::string> describe(const Result<MergedProjects>& r) {
  if (!r) return {"error:" + r.errorText()};
  std::vector<std::string> out;
  for (const auto& p : r->projects) out.push_back(p.value("id", "") + ":" + p.value("name", ""));
  return out;
}

std::string manyProjects(const char* prefix, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += "{\"id\":\"" + std::string(prefix) + std::to_string(i) + "\",\"name\":\"x\"}";
  }
  return out + "]";
}

}  // namespace

TEST(MergeProjectsTest, Rules) {
  const std::string stored60 = "{\"projects\":" + manyProjects("s", 60) + "}";
  const std::string incoming60 = manyProjects("n", 60);
  const std::string longId(101, 'a');
  const std::string longMark = "{\"" + longId + "\":\"2030-01-01T00:00:00Z\"}";
  const std::vector<MergeCase> cases = {
      {"no stored file", "", R"([{"id":"a","name":"A"}])", "{}", {"a:A"}},
      {"project the assistant added is kept after the stored ones",
       R"({"projects":[{"id":"new","name":"N","created":"2024-05-02T00:00:00Z"},{"id":"a","name":"A"}]})",
       R"([{"id":"a","name":"A2","updated":"2024-05-03T00:00:00Z"},{"id":"b","name":"B"}])",
       "{}",
       {"new:N", "a:A2", "b:B"}},
      {"deletion mark removes the stored copy",
       R"({"projects":[{"id":"a","name":"A","updated":"2024-05-01T10:00:00Z"}]})",
       "[]",
       R"({"a":"2024-05-02T00:00:00Z"})",
       {}},
      {"edit after the deletion brings the project back",
       R"({"projects":[{"id":"a","name":"edited","updated":"2024-05-03T00:00:00.5Z"}],
           "deletedProjects":{"a":"2024-05-03T00:00:00Z"}})",
       "[]",
       "{}",
       {"a:edited"}},
      {"mark at exactly the modification time removes",
       R"({"projects":[{"id":"a","name":"A","updated":"2024-05-03T00:00:00Z"}]})",
       "[]",
       R"({"a":"2024-05-03T02:00:00+02:00"})",
       {}},
      {"equal times: the incoming record wins",
       R"({"projects":[{"id":"a","name":"stored","updated":"2024-05-01T00:00:00Z"}]})",
       R"([{"id":"a","name":"incoming","updated":"2024-05-01T00:00:00Z"}])",
       "{}",
       {"a:incoming"}},
      {"older incoming record loses",
       R"({"projects":[{"id":"a","name":"stored","updated":"2024-05-02T00:00:00Z"}]})",
       R"([{"id":"a","name":"incoming","updated":"2024-05-01T00:00:00Z"}])",
       "{}",
       {"a:stored"}},
      {"missing updated falls back to created",
       R"({"projects":[{"id":"a","name":"stored","updated":"2024-05-02T00:00:00Z"}]})",
       R"([{"id":"a","name":"incoming","updated":"junk","created":"2024-05-03T00:00:00Z"}])",
       "{}",
       {"a:incoming"}},
      {"no times at all: any mark removes",
       "",
       R"([{"id":"a","name":"A"},{"id":"b","name":"B"}])",
       R"({"a":"1970-01-01T00:00:00Z"})",
       {"b:B"}},
      {"unparsable incoming mark is ignored", "", R"([{"id":"a","name":"A"}])", R"({"a":"yesterday"})", {"a:A"}},
      {"unparsable stored mark never removes",
       R"({"projects":[{"id":"a","name":"A"}],"deletedProjects":{"a":"yesterday"}})",
       "[]",
       "{}",
       {"a:A"}},
      {"an incoming mark with an over-long id is ignored", "", "[]", longMark.c_str(), {}},
      {"earlier incoming mark does not replace a later stored one",
       R"({"projects":[{"id":"a","name":"A","updated":"2024-05-02T00:00:00Z"}],
           "deletedProjects":{"a":"2024-05-03T00:00:00Z"}})",
       R"([{"id":"a","name":"A","updated":"2024-05-02T00:00:00Z"}])",
       R"({"a":"2024-05-01T00:00:00Z"})",
       {}},
      {"limit applies after the merge", stored60.c_str(), incoming60.c_str(), "{}", {"error:Project limit reached."}},
      {"numeric id", "", R"([{"id":7,"name":"A"}])", "{}", {"error:Invalid project record."}},
      {"empty id", "", R"([{"id":"","name":"A"}])", "{}", {"error:Invalid project record."}},
      {"non-object record in the stored file", R"({"projects":["a"]})", "[]", "{}", {"error:Invalid project record."}},
      {"stored file not decodable",
       "{\"projects\":",
       "[]",
       "{}",
       {"error:Saved workspace could not be read. The original file is preserved."}},
      {"stored marks of the wrong type",
       R"({"projects":[],"deletedProjects":{"a":1}})",
       "[]",
       "{}",
       {"error:Saved workspace could not be read. The original file is preserved."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OrderedJson> incoming;
    for (auto& p : OrderedJson::parse(c.incoming)) incoming.push_back(p);
    DeletionMarks marks;
    const auto markValues = OrderedJson::parse(c.marks);
    for (auto& [id, t] : markValues.items()) marks[id] = t.get<std::string>();
    EXPECT_EQ(describe(mergeProjects(c.stored, incoming, marks)), c.want);
  }
}

TEST(MergeProjectsTest, KeepsRecordsExactlyAndMarksForever) {
  const auto merged = mergeProjects(
      R"({"projects":[{"note":"n","id":"a","extra":{"z":1,"a":[1.5,null]}}],
          "deletedProjects":{"gone":"2024-01-01T00:00:00Z"}})",
      {}, {{"b", "2024-02-01T00:00:00Z"}});
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->projects.size(), 1u);
  EXPECT_EQ(dumpCompact(merged->projects[0]), R"({"note":"n","id":"a","extra":{"z":1,"a":[1.5,null]}})");
  EXPECT_EQ(merged->deleted, (DeletionMarks{{"b", "2024-02-01T00:00:00Z"}, {"gone", "2024-01-01T00:00:00Z"}}));
}
