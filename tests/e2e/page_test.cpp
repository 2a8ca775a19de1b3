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

TEST(WebPageTest, ChromiumShowsEachReadingAsTheConsoleWritesItAndTheChartGrows)
{
    // Rounding to six digits, an exact tie (to even), exponents, and a
    // reading that is not a number; the page must show each as the console
    // line writes it.
    const std::string temps = "36.599998,36.40625,-5.25,1234565,100000.5,1000000,0.0001,nan";
    std::set<std::string> expected, shown;
    std::istringstream list(temps);
    for (std::string value; std::getline(list, value, ',');) {
        std::ostringstream console;
        console << static_cast<double>(std::strtof(value.c_str(), nullptr));
        expected.insert(console.str());
    }
    CameraSim camera({"--temps", temps});
    const std::string port = std::to_string(free_tcp_port());
    Program program({"-s", camera.url(), "-w", "127.0.0.1:" + port});
    ASSERT_TRUE(program.wait_for("] HTTP server on ", kReadingTimeout)) << program.out();
    HeadlessChromium browser("http://127.0.0.1:" + port + "/", kReadingTimeout);

    // The value shown, sampled while the readings come round (every 8 s),
    // and the points of the chart's line, which must grow from the events.
    const std::string points =
        "(document.querySelector('#chart .series')?.getAttribute('d').match(/[ML]/g) || []).length";
    const std::string value = "document.getElementById('value').textContent";
    unsigned long first_points = 0, last_points = 0;
    for (const Clock::time_point end = Clock::now() + 40s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
        if (const std::optional<std::string> text = browser.evaluate(value, 2s))
            shown.insert(*text);
        last_points = std::stoul(browser.evaluate(points, 2s).value_or("0"));
        first_points = first_points ? first_points : last_points;
        if (std::includes(shown.begin(), shown.end(), expected.begin(), expected.end()) && last_points > first_points)
            break;
    }
    for (const std::string &value : expected)
        EXPECT_EQ(shown.count(value), 1u) << "the page never showed " << value;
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
