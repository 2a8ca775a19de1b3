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
    // Starts chromium (found on PATH) with a window of width x height, and
    // opens url in a tab of its own. Throws std::runtime_error when chromium
    // is missing, cannot start, or has not answered within timeout.
    HeadlessChromium(const std::string &url, int width, int height, Millis timeout);
    ~HeadlessChromium();
    HeadlessChromium(const HeadlessChromium &) = delete;
    HeadlessChromium &operator=(const HeadlessChromium &) = delete;

    // The value of a JavaScript expression in the tab, converted to a
    // string; nullopt when it throws or no answer comes within timeout.
    std::optional<std::string> evaluate(const std::string &expression, Millis timeout);

    // What chromium has written on stderr, for failure messages.
    std::string log() const { return process_->err(); }

private:
    void start(const std::string &url, int width, int height, Millis timeout);
    void stop();  // ends chromium and every process it started
    // Sends a DevTools command (to the tab when in_tab) and returns its
    // answer, a JSON object; nullopt when none comes within timeout.
    std::optional<std::string> call(const std::string &method, const std::string &params, Millis timeout,
                                    bool in_tab = true);

    TempDir profile_;  // declared first: removed only after chromium is gone
    int commands_fd_ = -1;
    int answers_fd_ = -1;
    std::string received_;
    long next_id_ = 1;
    std::string session_;
    std::unique_ptr<Process> process_;
};

}  // namespace testsupport

#endif  // THERMOMETRY_TESTS_CHROMIUM_H
