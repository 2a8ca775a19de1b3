// Headless Chromium for the tests that look at the web page as a browser
// shows it: Debian's chromium with a fresh profile, driven over the DevTools
// protocol on two named pipes, and gone with every process it started when
// the object goes.
#ifndef THERMOMETRY_TESTS_CHROMIUM_H
#define THERMOMETRY_TESTS_CHROMIUM_H

#include "process.h"
#include "workdir.h"

#include <memory>
#include <optional>
#include <string>

namespace testsupport {

class HeadlessChromium {
public:
    // Starts chromium (from PATH) and opens url in a tab. Throws
    // std::runtime_error, with chromium's stderr, when it does not answer
    // within timeout.
    HeadlessChromium(const std::string &url, Millis timeout);
    ~HeadlessChromium();
    HeadlessChromium(const HeadlessChromium &) = delete;
    HeadlessChromium &operator=(const HeadlessChromium &) = delete;

    // The value of a JavaScript expression in the tab as a string (String()
    // of it); nullopt when it throws or no answer comes within timeout. The
    // expression and its value hold no '"' or '\'.
    std::optional<std::string> evaluate(const std::string &expression, Millis timeout);

private:
    // A DevTools command (to the tab once attached) and its answer, a JSON
    // text; "" when none came within timeout.
    std::string call(const std::string &method, const std::string &params, Millis timeout);
    void stop();

    TempDir profile_;  // declared first: removed only after chromium is gone
    int commands_fd_ = -1, answers_fd_ = -1;
    std::string received_, session_;
    long next_id_ = 1;
    std::unique_ptr<Process> process_;
};

}  // namespace testsupport

#endif  // THERMOMETRY_TESTS_CHROMIUM_H
