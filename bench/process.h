// The programs a benchmark starts (the program under test, the simulator,
// a broker, strace), the temporary directories they work in, and the
// bench's own descriptor limit.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// A started program, with $THERMOMETRY_TEST_LAUNCHER's words in front (an
// emulator, say); standard input from /dev/null, standard output and error
// to the given files, working in `cwd`. Killed with the bench whatever ends
// it, and killed and reaped when it goes out of scope. fail()s when it
// cannot fork.
class Child {
public:
    Child(std::vector<std::string> argv, const std::string &cwd, const std::string &out_path,
          const std::string &err_path);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }

    // True once the child has ended (and is reaped).
    bool ended();

    // SIGTERM, then SIGKILL if it is still there after timeout_s.
    void stop(double timeout_s = 5.0);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it
// at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Raises the soft descriptor limit to the hard one, and the hard one too
// where it is below `needed` and the bench may (as root). A bench holds one
// descriptor per client, and the programs it starts inherit the limit.
// fail()s when the limit stays below `needed`.
void raise_descriptor_limit(rlim_t needed);

}  // namespace bench
