// SPDX-License-Identifier: MIT
// /dev/shm used as a folder, with the wide library: names relative to it
// (the working directory, descriptors of it, `..` back into it out of a
// folder in it) and links inside it. Each step runs twice in a /dev/shm of
// its own: bare on the generic names themselves, and preloaded on the same
// names. The outputs must be the same, what is left must be the same under
// the moved names with nothing under a generic one, and no call may name a
// generic file on its way to the kernel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Child;

const std::string instance = "ed", moved_start = "snap." + instance + ".";

// Whether `name`, taken from the folder `base` (absolute; empty: the working
// directory, which may be /dev/shm), names a file directly in /dev/shm whose
// name starts with shm-: walked as the kernel would if no folder were a link.
bool names_generic(const std::string &base, const std::string &name) {
  std::vector<std::string> folders;
  if (name[0] != '/') {
    std::istringstream parts(base.empty() ? "/dev/shm" : base);
    for (std::string part; std::getline(parts, part, '/');)
      if (!part.empty())
        folders.push_back(part);
  }
  std::istringstream parts(name);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      if (!folders.empty())
        folders.pop_back();
      continue;
    }
    if (folders == std::vector<std::string>{"dev", "shm"} && part.rfind("shm-", 0) == 0 && part.size() > 4)
      return true;
    folders.push_back(part);
  }
  return false;
}

// The folder that a quoted name at `quote` in a traced call is taken from,
// when a descriptor or AT_FDCWD stands before it (strace -y shows the folder
// it is, "3</dev/shm>, "); empty otherwise.
std::string folder_before(const std::string &line, size_t quote) {
  if (quote < 4 || line.compare(quote - 3, 3, ">, ") != 0)
    return "";
  const size_t open = line.rfind('<', quote - 3);
  return open == std::string::npos ? "" : line.substr(open + 1, quote - 3 - open - 1);
}

// The traced calls that name a generic file, one a line.
std::string calls_naming_generic_files(const std::string &trace) {
  std::istringstream calls(harness::read_file(trace));
  std::string found;
  for (std::string line; std::getline(calls, line);) {
    if (line.find(" execve(") != std::string::npos)
      continue;
    for (size_t quote = line.find('"'); quote != std::string::npos;) {
      size_t end = quote + 1;
      while (end < line.size() && line[end] != '"')
        end += line[end] == '\\' ? 2 : 1;
      if (end >= line.size())
        break;
      if (names_generic(folder_before(line, quote), line.substr(quote + 1, end - quote - 1))) {
        found += line + "\n";
        break;
      }
      quote = line.find('"', end + 1);
    }
  }
  return found;
}

// What a step leaves in /dev/shm, listed by a program that is not preloaded.
const std::string listing = "\necho '-- left:'; LD_PRELOAD= find /dev/shm -mindepth 1 | sort\n";

class ShmFolder : public ::testing::Test {
protected:
  void SetUp() override {
    SHM_SKIP_WITHOUT_PRIVATE_SHM();
    char dir[] = "/tmp/shm-marigold-folder-XXXXXX";
    work_ = mkdtemp(dir);
  }
  void TearDown() override {
    if (!work_.empty()) {
      EXPECT_EQ(system(("rm -rf '" + work_ + "'").c_str()), 0);
    }
  }

  // Runs `args` bare and preloaded, each in a /dev/shm of its own, and
  // compares them; a program that prints what is left after "-- left:"
  // prints it under generic names bare and under moved ones preloaded.
  void expect_as_bare(const std::vector<std::string> &args) {
    Child bare;
    bare.args = args;
    bare.preload = false;
    bare.private_shm = true;
    bare.env = {{"T", work_}};
    const auto expected = harness::run(bare);
    ASSERT_EQ(expected.exit_code, 0) << expected.out << expected.err;

    Child child = bare;
    child.preload = true;
    child.library = SHM_TEST_WIDE_LIBRARY;
    child.env.push_back({"SNAP_INSTANCE_NAME", instance});
    if (harness::sanitized()) // python and tar leave their memory to the exit
      child.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    const std::string trace = work_ + "/trace";
    // (strace cannot follow a program under an emulator or a sanitizer.)
    const bool traced = !harness::cross_build() && !harness::sanitized() && harness::exists("/usr/bin/strace");
    if (traced)
      child.args.insert(child.args.begin(), {"/usr/bin/strace", "-f", "-qq", "-y", "-e",
                                             "trace=%file,fchdir,bind,connect,sendto", "-o", trace});
    auto result = harness::run(child);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const size_t left = result.out.find("-- left:");
    if (left != std::string::npos) {
      const std::string after = result.out.substr(left);
      EXPECT_EQ(after.find("/dev/shm/shm-"), std::string::npos) << after;
      for (size_t at; (at = result.out.find("/dev/shm/" + moved_start, left)) != std::string::npos;)
        result.out.erase(at + 9, moved_start.size());
    }
    EXPECT_EQ(result.out, expected.out);
    if (traced) {
      EXPECT_EQ(calls_naming_generic_files(trace), "");
    }
  }

  std::string work_;
};

// The judge of the traces, itself: a generic name is found however it is
// spelt, and a moved one, or one deeper in a folder, is not.
TEST(GenericNames, AreFoundHoweverTheyAreSpelt) {
  EXPECT_TRUE(names_generic("", "/dev/shm/shm-a"));
  EXPECT_TRUE(names_generic("", "shm-a"));
  EXPECT_TRUE(names_generic("", "./shm-a/b"));
  EXPECT_TRUE(names_generic("/dev/shm", "shm-a"));
  EXPECT_TRUE(names_generic("/dev/shm/snap.ed.shm-d", "../shm-a"));
  EXPECT_TRUE(names_generic("", "/dev/shm/snap.ed.shm-d/../shm-a"));
  EXPECT_FALSE(names_generic("", "/dev/shm/snap.ed.shm-a"));
  EXPECT_FALSE(names_generic("/dev/shm", "snap.ed.shm-d/../snap.ed.shm-a"));
  EXPECT_FALSE(names_generic("/dev/shm/snap.ed.shm-d", "shm-a"));
  EXPECT_FALSE(names_generic("/tmp", "shm-a"));
  EXPECT_FALSE(names_generic("", "shm-/x"));
  // In a trace, each name is taken from the folder its descriptor shows.
  char trace[] = "/tmp/shm-marigold-trace-XXXXXX";
  const int fd = mkstemp(trace);
  ASSERT_GE(fd, 0);
  const std::string lines[] = {
      R"(1  openat(3</dev/shm>, "shm-c", O_RDONLY) = 4</dev/shm/snap.ed.shm-c>)",
      R"(1  newfstatat(AT_FDCWD</dev/shm/snap.ed.shm-d>, "../shm-a", 0x0, 0) = 0)",
      R"(1  mkdir("a"/shm-b", 0777) = 0)",
      R"(1  openat(AT_FDCWD</tmp>, "shm-c", O_RDONLY) = 3</tmp/shm-c>)",
      R"(1  mkdir("snap.ed.shm-w", 0777) = 0)",
      R"(1  execve("/dev/shm/shm-x", ["/dev/shm/shm-x"], 0x0 /* 1 var */) = 0)",
  };
  std::string text;
  for (const std::string &line : lines)
    text += line + "\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  EXPECT_EQ(calls_naming_generic_files(trace), lines[0] + "\n" + lines[1] + "\n");
  unlink(trace);
}

// A `..` leads back to /dev/shm only out of a real folder; out of a link to
// a folder elsewhere, or above /dev/shm itself, the name stays as written.
TEST(DotDot, MovesOnlyWhereItIsDecidedExactly) {
  const std::string tag = "shm-" + std::to_string(getpid()) + "-dd", moved = "/dev/shm/" + moved_start + tag;
  char dir[] = "/tmp/shm-marigold-dotdot-XXXXXX";
  const std::string elsewhere = mkdtemp(dir);
  ASSERT_EQ(mkdir((elsewhere + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((moved + "-d").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((moved + "-d/x").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((moved + "-d/..x").c_str(), 0700), 0);
  ASSERT_EQ(symlink((elsewhere + "/sub").c_str(), (moved + "-l").c_str()), 0);
  struct Case {
    std::string given, lands;
  };
  const std::vector<Case> cases = {
      {"/dev/shm/" + tag + "-d/../" + tag + "-f", moved + "-f"},
      {"/dev/shm/" + tag + "-d/x/.././../" + tag + "-f", moved + "-f"},
      {"/dev/shm/" + tag + "-l/../" + tag + "-f", elsewhere + "/" + tag + "-f"},
      {"/dev/shm/" + tag + "-d/../../shm/" + tag + "-f", "/dev/shm/" + tag + "-f"},
      // A component that only starts with .. is a folder like any other.
      {"/dev/shm/" + tag + "-d/..x/../" + tag + "-f", moved + "-d/" + tag + "-f"},
      {"/dev/shm/" + tag + "-d/..x/../../" + tag + "-f", moved + "-f"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.given);
    Child child;
    child.library = SHM_TEST_WIDE_LIBRARY;
    child.env = {{"SNAP_INSTANCE_NAME", instance}};
    child.args = {SHM_TEST_CLIENT, "open3", c.given, std::to_string(O_WRONLY | O_CREAT), "0600"};
    const auto result = harness::run(child);
    EXPECT_EQ(result.out.find("ret=-1"), std::string::npos) << result.out;
    EXPECT_TRUE(harness::exists(c.lands));
    EXPECT_EQ(unlink(c.lands.c_str()), 0);
  }
  unlink((moved + "-l").c_str());
  rmdir((moved + "-d/x").c_str());
  rmdir((moved + "-d/..x").c_str());
  rmdir((moved + "-d").c_str());
  rmdir((elsewhere + "/sub").c_str());
  rmdir(elsewhere.c_str());
}

struct Step {
  const char *name;
  std::vector<std::string> args;
};

// Everyday tools that walk into /dev/shm and name files relative to it.
TEST_F(ShmFolder, ToolsWorkOnItAsOnAFolder) {
  if (harness::cross_build())
    GTEST_SKIP() << "this machine's programs cannot load a library built for another architecture";
  const auto shell = [](const std::string &script) { return std::vector<std::string>{"bash", "-c", script + listing}; };
  const std::vector<Step> steps = {
      {"mkdir -p", shell(R"(
mkdir -p /dev/shm/shm-work/a/b && cd /dev/shm/shm-work/a && pwd && /bin/pwd
mkdir -p ../c ./d/e && ls /dev/shm/shm-work /dev/shm/shm-work/a)")},
      {"install", shell(R"(
install -D /etc/hostname /dev/shm/shm-i/deep/h && cmp /etc/hostname /dev/shm/shm-i/deep/h
install -d /dev/shm/shm-d /dev/shm/shm-d/e && install -m 600 -D /etc/hostname /dev/shm/shm-d/e/f
stat -c '%F %a' /dev/shm/shm-d/e/f /dev/shm/shm-i/deep /dev/shm/shm-d)")},
      {"relative names", shell(R"(
cd /dev/shm && echo x > shm-c && echo y >> ./shm-c && mv shm-c shm-r && cat shm-r
mkdir shm-e && touch shm-e/x ./shm-e/y && ls shm-e && cp shm-r shm-e/../shm-s && cat shm-e/../shm-s
ln shm-s shm-h && stat -c '%h %s' shm-h && rm shm-r shm-s && rm -r shm-e
ls shm-r 2>&1; echo $?
mkdir shm- && touch shm-/x /dev/shm/shm-/y && mkdir shm-/ 2>&1; ls shm- /dev/shm/shm-/ && rm -r shm-/)")},
      {"tar", shell(R"(
mkdir -p /dev/shm/shm-t/sub && echo t > /dev/shm/shm-t/sub/f && ln -s sub/f /dev/shm/shm-t/l
tar -C /dev/shm -cf "$T/a.tar" shm-t ./shm-t/sub && tar -tf "$T/a.tar"
rm -r /dev/shm/shm-t
tar -C /dev/shm -xf "$T/a.tar" && cat /dev/shm/shm-t/sub/f /dev/shm/shm-t/l && readlink /dev/shm/shm-t/l
rm "$T/a.tar")")},
      {"python dir_fd", {"/usr/bin/python3", "-c", R"(
import os, subprocess
d = os.open("/dev/shm", os.O_RDONLY | os.O_DIRECTORY)
p = os.open("/dev/shm", os.O_PATH)
fd = os.open("shm-p", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=d); os.write(fd, b"py"); os.close(fd)
print(os.stat("shm-p", dir_fd=d).st_size, os.stat("./shm-p", dir_fd=p).st_size)
os.rename("shm-p", "shm-q", src_dir_fd=d, dst_dir_fd=p)
print(os.path.exists("/dev/shm/shm-p"), os.path.exists("/dev/shm/shm-q"))
os.mkdir("shm-pd", dir_fd=d)
os.fchdir(d)
with open("shm-pd/../shm-z", "w") as f: f.write("z")
os.chdir("shm-pd")
print(os.getcwd(), open("../shm-z").read(), os.path.exists("../shm-q"))
os.fchdir(p)
os.unlink("shm-q", dir_fd=d); os.rmdir("shm-pd", dir_fd=p)
print("-- left:")
print(subprocess.run(["/usr/bin/find", "/dev/shm", "-mindepth", "1"], capture_output=True, env={}).stdout.decode())
)"}},
      {"links", shell(R"(
cd /tmp
echo a > /dev/shm/shm-a && ln -sr /dev/shm/shm-a /dev/shm/shm-b && readlink /dev/shm/shm-b && cat /dev/shm/shm-b
mkdir /dev/shm/shm-d && ln -sr /dev/shm/shm-a /dev/shm/shm-d/up && readlink /dev/shm/shm-d/up && cat /dev/shm/shm-d/up
ln -s ../shm-a /dev/shm/shm-d/up2 && readlink /dev/shm/shm-d/up2 && cat /dev/shm/shm-d/up2
cat /dev/shm/shm-d/../shm-a
cd /dev/shm/shm-d && cat ../shm-a && ln -s ../shm-a up3 && readlink up3 && readlink -f up3 && cat up3
cd /dev/shm && ln -s shm-a shm-c && ln -s ./shm-d/../shm-a shm-e && readlink shm-c shm-e && cat shm-c shm-e
realpath shm-c shm-d/up
ln -s snap.ed.shm-z "$T/l" && readlink "$T/l" && cd "$T" && readlink l && ln -s ../snap.ed.shm-z l2 && readlink l2
rm "$T/l" "$T/l2")")},
      // A link's size is the length of the target readlink shows: absolute
      // and relative targets, in /dev/shm, in a folder there and elsewhere;
      // relative ones of exactly the shortest moved length for this
      // instance ("ed": snap.ed.shm-x, 13 bytes), a byte longer, and an
      // unmoved one a byte shorter; targets that hold no moved name, and one
      // that only looks moved, in a folder where none can be.
      {"link sizes", shell(R"(
echo a > /dev/shm/shm-a && mkdir /dev/shm/shm-d && cd /dev/shm
ln -s /dev/shm/shm-a shm-abs && ln -s /dev/shm/shm-a "$T/abs" && ln -s shm-a shm-rel && ln -s ../shm-a shm-d/up
ln -s shm-x shm-13 && ln -s shm-xy shm-14 && ln -s /tmp/abcdefg shm-12
ln -s /tmp/a-target-that-is-not-moved shm-unmoved && ln -s snap.x.shm-a shm-other && ln -s snap.ed.shm-a "$T/rel"
cd /tmp
set -- /dev/shm/shm-abs "$T/abs" /dev/shm/shm-rel /dev/shm/shm-d/up /dev/shm/shm-13 /dev/shm/shm-14 /dev/shm/shm-12 \
  /dev/shm/shm-unmoved /dev/shm/shm-other "$T/rel"
ls -ld --time-style=+ "$@" /dev/shm/shm-a | sed "s|$T|T|g"
stat -c '%s %N' "$@" | sed "s|$T|T|g"
find "$@" -printf '%s %l\n'
if command -v python3 >/dev/null; then python3 -c '
import os, sys
for p in sys.argv[1:]: print(os.lstat(p).st_size, len(os.readlink(p)), os.lstat(p).st_size == len(os.readlink(p)))' "$@"
fi
rm "$T/abs" "$T/rel")")},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    if (step.args[0] == "/usr/bin/python3" && !harness::exists("/usr/bin/python3"))
      continue;
    expect_as_bare(step.args);
  }
}

// The C round trip with names relative to /dev/shm: as the working
// directory, through descriptors of it (dirfd, O_PATH), and back into it
// from a folder in it; built every way, and on the cross targets too.
TEST_F(ShmFolder, ARoundTripWithRelativeNames) {
  for (const char *program : {SHM_TEST_ROUNDTRIPS}) {
    SCOPED_TRACE(program);
    const std::string prefix = "shm-rt-" + std::to_string(getpid());
    expect_as_bare({program, prefix, harness::sanitized() ? "no-offsets" : "offsets", "relative"});
  }
}

} // namespace
