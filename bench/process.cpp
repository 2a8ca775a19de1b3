/*
 * Starts and ends the programs a benchmark runs, and prepares their surroundings. Child forks,
 * resets the child's signal state and standard streams, and execs the launcher words followed by
 * argv. In the parent only the pid and the reaping state are kept; ended(), stop() and the
 * destructor share them, so a child is waited for only once. TempDir makes a unique directory with
 * mkdtemp and deletes its whole tree on destruction. raise_descriptor_limit sets RLIMIT_NOFILE in
 * the bench itself.
 */
#include "process.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util.h"

namespace bench {

Child::Child(std::vector<std::string> argv, const std::string &cwd, const std::string &out_path,
             const std::string &err_path)
{
    // When the launcher variable is empty, full is argv alone and args[0] is the program itself.
    std::vector<std::string> full = words(env_or("THERMOMETRY_TEST_LAUNCHER", ""));
    full.insert(full.end(), argv.begin(), argv.end());
    // args points into the strings of full, which stay unchanged and alive until execvp.
    std::vector<char *> args;
    for (std::string &word : full)
        args.push_back(&word[0]);
    args.push_back(nullptr);
    // The pid is read before the fork so that the child can tell whether its parent has already
    // gone.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0)
        fail(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        // Never outlive the bench, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl ran, the death signal would never come; in that case the
        // child's parent differs, so the child exits.
        if (getppid() != parent)
            _exit(127);
        // The signal mask and an ignored SIGPIPE survive fork and exec, so both are reset to the
        // defaults for the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Any failure here or in exec ends the child with 127 through _exit, which runs none of
        // the bench's exit handlers or stdio flushing.
        if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
}

Child::~Child()
{
    // pid_ is positive only when the fork succeeded; the wait keeps the killed child from staying
    // a zombie.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Child::ended()
{
    // WNOHANG makes this a poll; status_ is kept from the one wait that reaps the child.
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_)
        reaped_ = true;
    return reaped_;
}

void Child::stop(double timeout_s)
{
    if (ended())
        return;
    kill(pid_, SIGTERM);
    const double deadline = now_s() + timeout_s;
    // Polls every 10 ms, so the default 5 s allows about 500 checks.
    while (!ended() && now_s() < deadline)
        pause_s(0.01);
    if (!ended()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
}

TempDir::TempDir()
{
    // mkdtemp replaces the six X's in place within the pattern's buffer.
    std::string pattern = env_or("TMPDIR", "/tmp") + "/thermometry-bench-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
        fail(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir()
{
    // FTW_DEPTH visits a directory's contents before the directory, so each directory is empty
    // when it is removed. FTW_PHYS removes links without following them. A nonzero result from
    // std::remove stops the walk.
    nftw(path_.c_str(), [](const char *p, const struct stat *, int, FTW *) { return std::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

void raise_descriptor_limit(rlim_t needed)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        fail(std::string("getrlimit: ") + std::strerror(errno));
    // An infinite hard limit needs no raising; raising the hard limit succeeds only with
    // privilege, and on failure the old limit is kept.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        const rlimit wanted{needed, needed};
        if (setrlimit(RLIMIT_NOFILE, &wanted) == 0)
            limit = wanted;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            std::fprintf(stderr, "%s: cannot raise the descriptor limit: %s\n", program_invocation_short_name,
                         std::strerror(errno));
    }
    // The limit is read again so that the check sees what really holds. For example, with hard
    // limit 4096, needed 10000 and no privilege, the soft limit rises to 4096 and the run fails
    // with the message.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        fail(std::string("getrlimit: ") + std::strerror(errno));
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed)
        fail("the descriptor limit is " + std::to_string(limit.rlim_cur) + " (hard limit " +
             std::to_string(limit.rlim_max) + "), below the " + std::to_string(needed) +
             " this run needs; raise the hard limit (ulimit -Hn, as a user with CAP_SYS_RESOURCE)");
}

}  // namespace bench
