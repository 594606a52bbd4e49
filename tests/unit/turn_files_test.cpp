/*
 * Runs the storage of the relay's shared secret and state file, and the probe for a live process,
 * against real files, modes, links and child processes. A test first builds a TurnEnv, which
 * points the config variable into a fresh temporary directory; the functions under test look up
 * their paths through that variable, so the object must exist before the first call and stay alive
 * until the last check. Tests then prepare files by hand, call a reader or writer, and inspect
 * bytes, modes and directory entries. Some fork children that inherit the same environment, to get
 * a dead process id or a real race.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fs.h"
#include "common/text.h"
#include "support/test_support.h"
#include "turn/files.h"

using namespace turn;

namespace {

// The config directory in a fresh temporary directory, with no portable switch.
struct TurnEnv {
  // Must stay the first member: config and dir are initialised from root.path(), and members are
  // built in declaration order. Destruction runs in reverse, so the directory object outlives the
  // variable that points into it.
  TempDir root;
  NoPortableSwitch noPortable;
  // Names a directory that does not exist yet, so a test can see whether a call creates it.
  ScopedEnv config{"KELVRA_CONFIG_DIR", root.path() + "/config"};
  std::string dir = root.path() + "/config/turn";
};

// Compared byte for byte with what writeTurnState writes for exampleState(), so key order, indent
// and the single final newline all count. A change to one of the two needs the same change in the
// other.
const char* const kStateFile =
    "{\n"
    "  \"urls\": [\n"
    "    \"turn:203.0.113.7:3478?transport=udp\",\n"
    "    \"turn:203.0.113.7:3478?transport=tcp\"\n"
    "  ],\n"
    "  \"stun_url\": \"stun:203.0.113.7:3478\",\n"
    "  \"realm\": \"203.0.113.7\",\n"
    "  \"public_ip\": \"203.0.113.7\",\n"
    "  \"port\": 3478,\n"
    "  \"tls_port\": 5349,\n"
    "  \"pid\": 4242,\n"
    "  \"started\": \"2026-12-16T07:41:45Z\"\n"
    "}\n";

// The values are given by position, so moving a member of TurnState changes where they land; keep
// the order in step with the struct and with kStateFile.
TurnState exampleState() {
  return TurnState{{"turn:203.0.113.7:3478?transport=udp", "turn:203.0.113.7:3478?transport=tcp"},
                   "stun:203.0.113.7:3478", "203.0.113.7", "203.0.113.7", 3478, 5349, 4242,
                   "2026-12-16T07:41:45Z"};
}

// Compares field by field, so a failure names the field and the rest are still checked. A field
// added to TurnState goes unnoticed until it gets a line here.
void expectSameState(const TurnState& got, const TurnState& want) {
  EXPECT_EQ(got.URLs, want.URLs);
  EXPECT_EQ(got.STUNURL, want.STUNURL);
  EXPECT_EQ(got.Realm, want.Realm);
  EXPECT_EQ(got.PublicIP, want.PublicIP);
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.TLSPort, want.TLSPort);
  EXPECT_EQ(got.PID, want.PID);
  EXPECT_EQ(got.Started, want.Started);
}

}  // namespace

TEST(TurnFiles, PathsLiveUnderTheConfigDirectoryAndTouchNothing) {
  TurnEnv env;
  EXPECT_EQ(turnDir(), env.dir);
  EXPECT_EQ(turnSecretPath(), env.dir + "/secret");
  EXPECT_EQ(turnStatePath(), env.dir + "/state.json");
  EXPECT_EQ(turnCertPath(), env.dir + "/tls.crt");
  EXPECT_EQ(turnKeyPath(), env.dir + "/tls.key");
  EXPECT_FALSE(pathExists(env.root.path() + "/config"));
}

TEST(TurnSecret, GeneratedSecretsAreUnpaddedUrlSafeBase64Of32Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto secret = newTurnSecret();
    ASSERT_TRUE(secret) << secret.error().message;
    // 32 bytes are 256 bits; at 6 bits a character that takes 42.67, so 43 characters. Padding
    // would add a "=" and make it 44.
    ASSERT_EQ(secret->size(), 43u) << *secret;
    EXPECT_EQ(secret->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *secret;
    seen.insert(*secret);
  }
  // The set drops duplicates, so a repeated secret would leave fewer than 20.
  EXPECT_EQ(seen.size(), 20u) << "every call draws fresh bytes";
}

TEST(TurnSecret, ReadingTrimsWhiteSpaceAndRefusesAnEmptyFile) {
  TurnEnv env;
  // Neither the file nor its directory exists yet; the error code keeps this case apart from a
  // file that is there but empty.
  auto missing = readTurnSecret();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  const std::pair<std::string, std::string> cases[] = {
      {"s3cr3t", "s3cr3t"},
      {"s3cr3t\n", "s3cr3t"},
      {"  s3 cr3t \t\r\n", "s3 cr3t"},  // inner blanks belong to the secret
      {"", ""},
      {" \n\t ", ""},
  };
  ASSERT_TRUE(makeDirs(env.dir));
  for (const auto& [content, want] : cases) {
    ASSERT_TRUE(writeFile(env.dir + "/secret", content));
    auto got = readTurnSecret();
    // An empty expected value marks the cases in which reading must fail: white space alone trims
    // to nothing and counts as no secret.
    if (want.empty()) {
      ASSERT_FALSE(got) << quote(content);
      EXPECT_EQ(got.error().message, "empty secret in " + env.dir + "/secret");
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(TurnSecret, EnsureCreatesOncePrivatelyAndThenReuses) {
  TurnEnv env;
  // Starts with no directory at all, so the call has to create both the directory and the file,
  // each with its private mode.
  auto first = ensureTurnSecret();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 43u);
  EXPECT_EQ(modeOf(env.dir), 0700u);
  EXPECT_EQ(modeOf(env.dir + "/secret"), 0600u);
  EXPECT_EQ(readFile(env.dir + "/secret").value(), *first) << "exactly the secret, no newline";

  auto again = ensureTurnSecret();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  // A user-edited secret with a trailing newline is used as it stands.
  ASSERT_TRUE(writeFile(env.dir + "/secret", "mine\n"));
  // The trimmed value is returned while the file keeps its five bytes, newline included.
  EXPECT_EQ(ensureTurnSecret().value(), "mine");
  EXPECT_EQ(readFile(env.dir + "/secret").value(), "mine\n") << "reading never rewrites";
}

TEST(TurnSecret, EnsureReplacesAnEmptyFile) {
  TurnEnv env;
  ASSERT_TRUE(makeDirs(env.dir));
  // Trims to nothing, which the reader refuses; ensureTurnSecret must then generate a secret
  // rather than pass that error on.
  ASSERT_TRUE(writeFile(env.dir + "/secret", "  \n"));
  auto secret = ensureTurnSecret();
  ASSERT_TRUE(secret) << secret.error().message;
  EXPECT_EQ(secret->size(), 43u);
  EXPECT_EQ(readFile(env.dir + "/secret").value(), *secret);
}

TEST(TurnSecret, WritingNarrowsModesThatWereWider) {
  TurnEnv env;
  ASSERT_TRUE(makeDirs(env.dir));
  // Set with chmod because a mode given at creation is cut by the umask; the test needs exactly
  // 0755 here and 0644 below.
  ASSERT_EQ(::chmod(env.dir.c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(env.dir + "/secret", "old old old", 0644));
  ASSERT_EQ(::chmod((env.dir + "/secret").c_str(), 0644), 0);

  ASSERT_TRUE(writeTurnSecret("new"));
  // Writing 3 bytes over the 11 old ones without truncation would leave "new old old".
  EXPECT_EQ(readFile(env.dir + "/secret").value(), "new") << "truncated, not overlaid";
  EXPECT_EQ(modeOf(env.dir), 0700u);
  EXPECT_EQ(modeOf(env.dir + "/secret"), 0600u);
}

TEST(TurnSecret, EnsureReportsAWriteFailure) {
  TurnEnv env;
  // The TURN directory's place is taken by a file: neither read nor write can work.
  ASSERT_TRUE(makeDirs(env.root.path() + "/config"));
  ASSERT_TRUE(writeFile(env.dir, "not a directory"));
  auto secret = ensureTurnSecret();
  ASSERT_FALSE(secret);
  // The error names the directory that could not be opened, not the secret file inside it.
  EXPECT_EQ(secret.error().message, "open " + env.dir + ": Not a directory");
  EXPECT_EQ(readFile(env.dir).value(), "not a directory");
  EXPECT_EQ(modeOf(env.dir), 0644u) << "a file in the directory's place keeps its mode";
}

// Gives bare file names, without "." and "..", which directory_iterator skips. A set makes the
// comparison independent of the order in which the directory lists them.
std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

TEST(TurnSecret, WritingReplacesTheFileInOneStep) {
  TurnEnv env;
  ASSERT_TRUE(writeTurnSecret("old secret"));
  // A reader that opened the old file keeps reading it whole: the new secret arrives
  // as another file renamed over it, never by truncating the one in use.
  FileDescriptor reader(::open((env.dir + "/secret").c_str(), O_RDONLY));
  ASSERT_GE(reader.get(), 0);

  ASSERT_TRUE(writeTurnSecret("new secret"));
  char buf[64] = {};
  // Reads from offset 0 through the descriptor opened before the write. Both secrets are 10 bytes
  // long, so the length proves nothing; the text compared next shows that the old file was left
  // alone.
  ASSERT_EQ(::pread(reader.get(), buf, sizeof buf, 0), 10);
  EXPECT_EQ(std::string(buf, 10), "old secret");
  EXPECT_EQ(readFile(env.dir + "/secret").value(), "new secret");
  EXPECT_EQ(modeOf(env.dir + "/secret"), 0600u);
  EXPECT_EQ(entriesOf(env.dir), std::set<std::string>{"secret"}) << "no temporary file left";

  // A secret that cannot be replaced leaves neither damage nor a temporary file.
  ASSERT_TRUE(removeFile(env.dir + "/secret"));
  // A file cannot be renamed over a directory, and the entry inside also keeps the directory from
  // being removed as an empty one, so the write has to fail at its last step.
  ASSERT_TRUE(makeDirs(env.dir + "/secret/inside"));
  EXPECT_FALSE(writeTurnSecret("newer"));
  EXPECT_EQ(entriesOf(env.dir), std::set<std::string>{"secret"});
  EXPECT_TRUE(pathExists(env.dir + "/secret/inside"));
}

// A rotation keeps a mode its owner chose that shuts others out (a group that runs
// the relay may read it), and removes what killed rotations left: siblings that hold
// secrets. A sibling of a process that still runs may be about to be renamed; it stays.
TEST(TurnSecret, RotationKeepsTheOwnersModeAndClearsWhatKilledRotationsLeft) {
  TurnEnv env;
  ASSERT_TRUE(writeTurnSecret("old"));
  // 0640 gives others nothing, so it is kept, whereas the 0644 of the narrowing test above is cut
  // to 0600.
  ASSERT_EQ(::chmod((env.dir + "/secret").c_str(), 0640), 0);
  // A child that has exited and been reaped supplies a process id that no longer names a running
  // process.
  pid_t gone = ::fork();
  // _exit skips exit handlers and does not flush the stdio buffers copied from the parent, which
  // would otherwise be printed twice.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // The number after "secret." is the process id of the writer. It decides whether a sibling is
  // stale: the reaped child's file may go, the one with this test's own id must stay.
  std::string dead = strprintf("secret.%d.0.tmp", gone), live = strprintf("secret.%d.7.tmp", ::getpid());
  ASSERT_TRUE(writeFile(env.dir + "/" + dead, "leaked", 0600));
  ASSERT_TRUE(writeFile(env.dir + "/" + live, "in flight", 0600));

  // Under this umask a file created with 0640 comes out as 0600 (0640 & ~077), so the mode
  // survives only if the writer sets it explicitly afterwards.
  ScopedUmask strict(077);
  ASSERT_TRUE(writeTurnSecret("new"));
  EXPECT_EQ(readFile(env.dir + "/secret").value(), "new");
  EXPECT_EQ(modeOf(env.dir + "/secret"), 0640u);
  EXPECT_EQ(entriesOf(env.dir), (std::set<std::string>{"secret", live}));
}

// Several first uses at once on an empty directory: one secret is created, and every
// process goes on with that one, not with a secret of its own that was thrown away.
TEST(TurnSecret, ConcurrentFirstUsesAllGetTheSecretThatWasSaved) {
  TurnEnv env;
  constexpr int kProcesses = 8;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child has inherited the config variable, so all eight work on the same, still missing
      // directory.
      auto secret = ensureTurnSecret();
      // A line is 43 characters and a newline. A pipe takes a write this small in one piece, so
      // lines of different children cannot mix. Errors travel the same way and then fail the
      // comparison with the saved secret.
      std::string line = (secret ? *secret : "error: " + secret.error().message) + "\n";
      ::_exit(::write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(fds[1]);
  // Waiting before reading works because eight lines of 44 bytes, 352 in all, fit in the pipe. The
  // parent has closed its write end by now, so readAll meets the end of the data once the children
  // are gone.
  for (pid_t pid : pids) ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  auto printed = readAll(fds[0], "pipe");
  ::close(fds[0]);
  ASSERT_TRUE(printed);
  std::string saved = readFile(env.dir + "/secret").value();
  std::vector<std::string> lines;
  std::istringstream in(*printed);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), size_t(kProcesses)) << *printed;
  // A child that returned its own secret after losing the race would print a line that differs
  // from the file.
  for (const auto& line : lines) EXPECT_EQ(line, saved);
  EXPECT_EQ(entriesOf(env.dir), std::set<std::string>{"secret"});
}

// A link planted in the TURN directory, or the directory itself as a link, must not
// lead any write elsewhere, nor a secret be taken from a file someone else controls.
TEST(TurnFiles, PlantedLinksAndForeignFilesAreRefused) {
  // Holds the entry to plant as a link and the call that would write there. The call gives a
  // Result without a value, so the case using ensureTurnSecret drops its secret through map.
  struct Case {
    const char* name;
    std::function<Result<>()> write;
  };
  const Case cases[] = {
      {"secret", [] { return writeTurnSecret("new"); }},
      {"secret", [] { return ensureTurnSecret().map([](auto&&) {}); }},
      {"state.json", [] { return writeTurnState(exampleState()); }},
  };
  for (const auto& c : cases) {
    TurnEnv env;
    TempDir elsewhere;
    std::string target = elsewhere.path() + "/victim";
    ASSERT_TRUE(writeFile(target, "precious", 0644));
    ASSERT_TRUE(makeDirs(env.dir));
    ASSERT_EQ(::symlink(target.c_str(), (env.dir + "/" + c.name).c_str()), 0);
    // Refused, or the link itself replaced: either way nothing reaches the target.
    auto r = c.write();
    if (!r) {
      EXPECT_NE(r.error().message.find("symbolic link"), std::string::npos) << r.error().message;
    }
    EXPECT_EQ(readFile(target).value(), "precious") << c.name;
    // Narrowing the mode through the link would turn the target's 0644 into 0600 even if no byte
    // were written.
    EXPECT_EQ(modeOf(target), 0644u) << c.name;
  }
  {
    TurnEnv env;
    TempDir elsewhere;
    ASSERT_TRUE(writeFile(elsewhere.path() + "/planted", "known to the attacker"));
    ASSERT_TRUE(makeDirs(env.dir));
    // The target holds a usable, non-empty text, so a refusal can come only from the link and not
    // from the content.
    ASSERT_EQ(::symlink((elsewhere.path() + "/planted").c_str(), (env.dir + "/secret").c_str()), 0);
    auto read = readTurnSecret();
    ASSERT_FALSE(read) << "a secret read through a link";
    EXPECT_NE(read.error().message.find("symbolic link"), std::string::npos) << read.error().message;
  }
  {
    TurnEnv env;
    TempDir elsewhere;
    // A known wide mode: a write that followed the link would narrow it to 0700, which the check
    // below would notice.
    ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
    ASSERT_TRUE(makeDirs(env.root.path() + "/config"));
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), env.dir.c_str()), 0);
    EXPECT_FALSE(writeTurnSecret("new")) << "the directory itself as a link";
    EXPECT_EQ(modeOf(elsewhere.path()), 0755u);
    EXPECT_FALSE(isNonDirectory(elsewhere.path() + "/secret"));
  }
  // Leaves the whole test, so whatever needs no root must stand above this line.
  if (::geteuid() != 0) return;  // handing a file to another user needs root
  TurnEnv env;
  ASSERT_TRUE(makeDirs(env.dir));
  ASSERT_TRUE(writeFile(env.dir + "/secret", "planted"));
  // The id only has to differ from that of the test, which is 0 here.
  ASSERT_EQ(::chown((env.dir + "/secret").c_str(), 65534, 65534), 0);
  auto read = readTurnSecret();
  ASSERT_FALSE(read) << "a secret file of another user";
  EXPECT_NE(read.error().message.find("owned by another user"), std::string::npos) << read.error().message;
  // Reading refuses the foreign file, but writing may go ahead: it puts a new file, owned by the
  // writer, in its place, and that one reads back.
  ASSERT_TRUE(writeTurnSecret("new"));
  EXPECT_EQ(readTurnSecret().value(), "new") << "replaced by a file of our own";
}

TEST(TurnState, WritesEveryKeyInOrderWithTwoSpaceIndent) {
  TurnEnv env;
  ASSERT_TRUE(writeTurnState(exampleState()));
  EXPECT_EQ(readFile(env.dir + "/state.json").value(), kStateFile);
  EXPECT_EQ(modeOf(env.dir), 0700u);
  EXPECT_EQ(modeOf(env.dir + "/state.json"), 0600u);

  auto back = readTurnState();
  ASSERT_TRUE(back) << back.error().message;
  expectSameState(*back, exampleState());
}

TEST(TurnState, EmptyAndZeroFieldsAreStillWritten) {
  TurnEnv env;
  // Keys with empty or zero values are not left out, and an empty list stays on one line as [].
  ASSERT_TRUE(writeTurnState(TurnState{}));
  EXPECT_EQ(readFile(env.dir + "/state.json").value(),
            "{\n  \"urls\": [],\n  \"stun_url\": \"\",\n  \"realm\": \"\",\n  \"public_ip\": \"\",\n"
            "  \"port\": 0,\n  \"tls_port\": 0,\n  \"pid\": 0,\n  \"started\": \"\"\n}\n");
}

TEST(TurnState, RewritingReplacesTheWholeFile) {
  TurnEnv env;
  TurnState big = exampleState();
  // Makes the first file longer than the second, so any bytes left over from it would show up
  // after the closing brace.
  big.URLs.push_back("turns:203.0.113.7:5349?transport=tcp");
  ASSERT_TRUE(writeTurnState(big));
  ASSERT_TRUE(writeTurnState(exampleState()));
  EXPECT_EQ(readFile(env.dir + "/state.json").value(), kStateFile);
}

TEST(TurnState, ReadingIgnoresUnknownKeysAndRejectsWrongTypes) {
  TurnEnv env;
  ASSERT_TRUE(makeDirs(env.dir));
  std::string path = env.dir + "/state.json";

  // The unknown key is skipped even with nested content, null leaves the port at its default of 0,
  // and absent keys keep their defaults too.
  ASSERT_TRUE(writeFile(path, R"({"pid": 77, "realm": "r", "extra": {"x": [1]}, "port": null})"));
  auto partial = readTurnState();
  ASSERT_TRUE(partial) << partial.error().message;
  TurnState want;
  want.PID = 77;
  want.Realm = "r";
  expectSameState(*partial, want);

  // Each text must fail as a whole: 1.5 is no integer, 99999999999 is beyond a 32-bit int, and one
  // number among the URLs rejects the list.
  const char* bad[] = {
      "{\"urls\": ",                 // cut short by a concurrent writer
      "[]",                          // not an object
      R"({"port": "3478"})",         //
      R"({"pid": 1.5})",             //
      R"({"pid": 99999999999})",     //
      R"({"urls": ["a", 2]})",       //
      R"({"started": 20261216})",    //
  };
  for (const char* text : bad) {
    ASSERT_TRUE(writeFile(path, text));
    auto r = readTurnState();
    ASSERT_FALSE(r) << text;
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // parser's own wording open.
    EXPECT_EQ(r.error().message.rfind("decode " + path + ": ", 0), 0u) << r.error().message;
  }
  ASSERT_TRUE(removeFile(path));
  auto missing = readTurnState();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST(ProcessAlive, ProbesWithSignalZero) {
  // kill accepts 0 and -1 as targets and can succeed for them, so both have to be turned away
  // before the probe.
  EXPECT_FALSE(processAlive(0)) << "0 would mean the whole process group";
  EXPECT_FALSE(processAlive(-1)) << "-1 would mean every process";
  EXPECT_TRUE(processAlive(static_cast<int>(::getpid())));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  // Reaping comes first because a child that has exited but was not waited for keeps its process
  // id, and signal 0 would still reach it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(processAlive(static_cast<int>(child))) << "reaped, so gone";
}
