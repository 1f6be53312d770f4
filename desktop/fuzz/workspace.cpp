// Saving the workspace: the body of PUT /api/workspace decoded, its projects
// merged with the stored file's, and the file written back. Input: the stored
// file, a line "=====", then the body.

#include "shell/workspace.h"
#include "fuzz/fuzz_check.h"

using namespace kelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [stored, text] = fuzz::splitAt(fuzz::bytes(data, size), "\n=====\n");
  auto body = decodeWorkspaceBody(text);
  if (!body) return 0;
  FUZZ_CHECK(body->chats.size() <= kMaxChats && body->projects.size() <= kMaxProjects);
  const auto chats = body->chats;
  const auto file = workspaceFile(stored, std::move(*body));
  if (!file) {
    FUZZ_CHECK(!file.errorText().empty());
    return 0;
  }

  // The file as written must load again, and saving over it with nothing new
  // must keep its projects exactly: a save never locks the user out of their
  // workspace.
  const std::string written = dumpIndented(*file);
  const auto reread = parseOrderedJson(written);
  FUZZ_CHECK(reread && *reread == *file);
  FUZZ_CHECK(parseJson(written));
  const auto& projects = (*file)["projects"];
  FUZZ_CHECK(projects.is_array() && projects.size() <= kMaxProjects);
  FUZZ_CHECK((*file)["chats"] == OrderedJson(chats));
  const auto kept = mergeProjects(written, {}, {});
  FUZZ_CHECK(kept);
  FUZZ_CHECK(OrderedJson(kept->projects) == projects);
  const auto marks = file->find("deletedProjects");
  if (marks != file->end()) {
    FUZZ_CHECK(kept->deleted.size() == marks->size());
  }
  return 0;
}
