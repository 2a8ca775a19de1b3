// The HTTP server's log of misuse and of the library's complaints (floods,
// requests that are malformed, too large or too slow, streams that do not
// read): a line at most once a minute for each kind, with a count of those
// passed over. Any thread.
#ifndef THERMOMETRY_HTTP_MISUSE_H
#define THERMOMETRY_HTTP_MISUSE_H

#include <string>

// Logs text as a warning unless a line of the same kind went out less than
// a minute ago; the line counts the ones of its kind passed over since the
// last. kind is any stable text, such as the library's format string.
void note_http_misuse(const std::string &kind, const std::string &text);

#endif  // THERMOMETRY_HTTP_MISUSE_H
