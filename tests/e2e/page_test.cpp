// The web page in a real browser: Debian's chromium, headless, against the
// program and the simulator.
#include "chromium.h"
#include "e2e.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

// The console line's number for a value the simulator is given as text.
std::string console_number(const std::string &sent)
{
    std::ostringstream text;
    text << static_cast<double>(std::strtof(sent.c_str(), nullptr));
    return text.str();
}

TEST(WebPageTest, ChromiumShowsEachReadingAsTheConsoleWritesItAndTheChartGrows)
{
    // Rounding to six digits, an exact tie (to even), exponents, and a
    // reading that is not a number.
    const std::vector<std::string> sent{"36.599998", "36.40625", "-5.25", "1234565",
                                        "100000.5",  "1000000",  "0.0001", "nan"};
    std::string temps;
    std::set<std::string> expected;
    for (const std::string &value : sent) {
        temps += (temps.empty() ? "" : ",") + value;
        expected.insert(console_number(value));
    }
    CameraSim camera({"--temps", temps});
    const std::string port = std::to_string(free_tcp_port());
    Program program({"-s", camera.url(), "-w", "127.0.0.1:" + port});
    ASSERT_TRUE(program.wait_for("] HTTP server on ", kReadingTimeout)) << program.out();
    HeadlessChromium browser("http://127.0.0.1:" + port + "/", 412, 900, kReadingTimeout);

    // The value as the page shows it, sampled until each reading of the
    // cycle has been seen (it repeats every 8 s), and the number of points
    // of the chart's line, which must grow from the event stream.
    const std::string points = "(document.querySelector('#chart .series')?.getAttribute('d').match(/[ML]/g) || []).length";
    std::set<std::string> shown;
    unsigned long first_points = 0, last_points = 0;
    const Clock::time_point deadline = Clock::now() + 40s;
    while (Clock::now() < deadline) {
        if (const std::optional<std::string> value = browser.evaluate("document.getElementById('value').textContent", 2s))
            shown.insert(*value);
        if (const std::optional<std::string> count = browser.evaluate(points, 2s)) {
            last_points = std::stoul(*count);
            first_points = first_points ? first_points : last_points;
        }
        const bool all = std::includes(shown.begin(), shown.end(), expected.begin(), expected.end());
        if (all && last_points > first_points && first_points > 0)
            break;
        std::this_thread::sleep_for(100ms);
    }
    std::string missing;
    for (const std::string &value : expected)
        missing += shown.count(value) ? "" : " " + value;
    EXPECT_EQ(missing, "") << "the page never showed these; chromium's stderr:\n" << browser.log();
    for (const std::string &value : shown)
        EXPECT_TRUE(expected.count(value) == 1 || value == "no reading yet") << "the page showed " << value;
    EXPECT_GT(first_points, 0u) << "the chart has no point";
    EXPECT_GT(last_points, first_points) << "the chart did not grow";

    // An open event stream does not hold up an orderly stop.
    program.signal(SIGTERM);
    EXPECT_EQ(program.finish(kExitTimeout), ExitStatus::exit_code(0));
}

}  // namespace
}  // namespace e2e
