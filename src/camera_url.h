// The camera URL: its parts for the login, and the password kept out of
// every text that is shown. Pure functions but for the log line of
// parse_rtsp_url; any thread.
#ifndef THERMOMETRY_CAMERA_URL_H
#define THERMOMETRY_CAMERA_URL_H

#include <cstddef>
#include <cstdint>
#include <string>

// The parts of an "rtsp://user:password@address:port[/path]" URL that the
// camera login needs. After a successful parse the three strings are
// non-empty and port is 8000 (the SDK login port; the URL's own port is not
// used). After a failed parse all three are empty and port is 0.
struct RTSPParams {
    std::string username;
    std::string password;
    std::string ip;
    int32_t port = 0;
};

// Splits url; logs "Parsed RTSP URL: ..." (password masked) or
// "Invalid RTSP URL format: ..." (URL with its password masked).
RTSPParams parse_rtsp_url(const std::string &url);

// "Parsed RTSP URL: IP=..., Port=..., User=..., Password=******".
std::string describe_rtsp_params(const RTSPParams &params);

// The URL as it may be shown: the password that find_url_password finds
// becomes "******". Any other text comes back unchanged.
std::string mask_url_password(const std::string &url);

// The same with another rule for where the password lies (find).
std::string mask_password(const std::string &url, bool (*find)(const std::string &, size_t *, size_t *));

#endif  // THERMOMETRY_CAMERA_URL_H
