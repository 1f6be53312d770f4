// Build-time tool for the setup program's package.
//
//   kelo-payload pack OUT.zip [NAME=SOURCE | --skip NAME]...
//       Writes a zip whose entry NAME holds the file SOURCE, or, for a folder,
//       its whole content below NAME (folders as entries of their own, in
//       name order); ?NAME=SOURCE is left out when SOURCE does not exist. Hidden files (but .env.example), __pycache__
//       and *.pyc are left out, and so is every entry NAME given to --skip.
//   kelo-payload attach PROGRAM PAYLOAD.zip OUT
//       Writes PROGRAM, then the zip, then the trailer that locates it.
#include <sys/stat.h>
#include <zip.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "payload_format.h"
#include "support/files.h"

namespace fs = std::filesystem;
using namespace kelo;

namespace {

int fail(const std::string& message) {
  std::cerr << "kelo-payload: " << message << "\n";
  return 1;
}

bool leftOut(const std::string& name) {
  if (name == ".env.example") return false;
  if (!name.empty() && name[0] == '.') return true;
  if (name == "__pycache__") return true;
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".pyc") == 0;
}

struct Entry {
  std::string name;    // archive name; folders end in "/"
  std::string source;  // empty for folders
  mode_t mode = 0;
};

// Collects a folder's content below `prefix`, in name order.
bool collect(const fs::path& dir, const std::string& prefix, const std::set<std::string>& skip,
             std::vector<Entry>& out) {
  std::vector<fs::directory_entry> children;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) children.push_back(e);
  if (ec) {
    std::cerr << "kelo-payload: cannot read " << dir << ": " << ec.message() << "\n";
    return false;
  }
  std::sort(children.begin(), children.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& child : children) {
    const std::string base = child.path().filename().string();
    const std::string name = prefix + "/" + base;
    if (leftOut(base) || skip.count(name)) continue;
    struct stat st {};
    if (::stat(child.path().c_str(), &st) != 0) continue;  // a dangling link
    if (S_ISDIR(st.st_mode)) {
      if (child.is_symlink()) continue;  // never follow a linked folder
      out.push_back({name + "/", "", 0755});
      if (!collect(child.path(), name, skip, out)) return false;
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({name, child.path().string(), static_cast<mode_t>((st.st_mode & 0111) ? 0755 : 0644)});
    }
  }
  return true;
}

int pack(int argc, char** argv) {
  if (argc < 3) return fail("pack needs an output file");
  const std::string out = argv[2];
  std::set<std::string> skip;
  std::vector<std::pair<std::string, std::string>> sources;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--skip" && i + 1 < argc) {
      skip.insert(argv[++i]);
      continue;
    }
    const bool optional = !a.empty() && a[0] == '?';
    const std::string spec = optional ? a.substr(1) : a;
    const auto eq = spec.find('=');
    if (eq == std::string::npos || eq == 0) return fail("not NAME=SOURCE: " + a);
    struct stat st {};
    if (optional && ::stat(spec.c_str() + eq + 1, &st) != 0) continue;
    sources.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
  }

  std::vector<Entry> entries;
  std::set<std::string> folders;
  auto addParents = [&](const std::string& name) {
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      const std::string folder = name.substr(0, slash + 1);
      if (folders.insert(folder).second) entries.push_back({folder, "", 0755});
    }
  };
  for (const auto& [name, source] : sources) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return fail("missing " + source);
    addParents(name);
    if (S_ISDIR(st.st_mode)) {
      if (folders.insert(name + "/").second) entries.push_back({name + "/", "", 0755});
      std::vector<Entry> inner;
      if (!collect(source, name, skip, inner)) return 1;
      for (auto& e : inner) {
        if (e.source.empty() && !folders.insert(e.name).second) continue;
        entries.push_back(std::move(e));
      }
    } else {
      entries.push_back({name, source, static_cast<mode_t>((st.st_mode & 0111) ? 0755 : 0644)});
    }
  }

  const std::string tmp = out + ".tmp";
  std::remove(tmp.c_str());
  int err = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return fail("cannot create " + tmp);
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    mode_t type = S_IFREG;
    if (e.source.empty()) {
      index = zip_dir_add(za, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
      type = S_IFDIR;
    } else {
      zip_source_t* src = zip_source_file(za, e.source.c_str(), 0, -1);
      if (src) index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0 && src) zip_source_free(src);
    }
    if (index < 0) {
      const std::string why = zip_strerror(za);
      zip_discard(za);
      return fail("cannot add " + e.name + ": " + why);
    }
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(type | e.mode) << 16);
  }
  if (zip_close(za) != 0) {
    const std::string why = zip_strerror(za);
    zip_discard(za);
    return fail("cannot write " + tmp + ": " + why);
  }
  if (std::rename(tmp.c_str(), out.c_str()) != 0) return fail("cannot rename " + tmp);
  return 0;
}

int attach(int argc, char** argv) {
  if (argc != 5) return fail("attach needs PROGRAM PAYLOAD OUT");
  const auto program = files::read(argv[2]);
  if (!program.ok()) return fail(program.error);
  const auto payload = files::read(argv[3]);
  if (!payload.ok()) return fail(payload.error);
  setup::Trailer t;
  t.offset = program.data.size();
  t.length = payload.data.size();
  t.sha256 = setup::sha256(payload.data);
  std::string whole = program.data;
  whole += payload.data;
  whole += setup::encodeTrailer(t);
  if (Status s = files::atomicWrite(argv[4], whole, 0755); !s) return fail(s.errorText());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "pack") return pack(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "attach") return attach(argc, argv);
  return fail("usage: kelo-payload pack OUT.zip NAME=SOURCE... | attach PROGRAM PAYLOAD.zip OUT");
}
