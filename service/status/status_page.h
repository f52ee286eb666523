// The status page for people: a fixed HTML page, its script and style, and
// the two things the script fetches, /status.json and the plot it holds.
// The page holds no data; the script fills it from /status.json every few
// seconds with textContent only, so no text from outside (channel names,
// JIDs, nicks) is ever read as markup. The plot is SVG rendered here from
// numbers alone.
#ifndef PZQUEUE_SERVICE_STATUS_STATUS_PAGE_H_
#define PZQUEUE_SERVICE_STATUS_STATUS_PAGE_H_

#include <string>

#include "service/status/status_board.h"

namespace pzservice {

// The page, its script, its style and its icon (SVG), each served at its
// own path so that the Content-Security-Policy allows only them.
extern const char kStatusPageHtml[];
extern const char kStatusPageScript[];
extern const char kStatusPageStyle[];
extern const char kStatusPageIcon[];

// /status.json: the time, whether connected, `health` ("ok" or why not),
// and per channel its name, waiting, longest_wait_seconds, max_waiting,
// agents, agents_online, estimate_minutes (null when none), joins, acks,
// and with `show_clients` its first customers {client, name, joined}; then
// "plot", the SVG of RenderPlot. `view` needs its history.
std::string RenderStatusJson(const StatusView& view, bool show_clients,
                             const std::string& health);

// The last kHistoryLength up to view.updated: the number waiting (the
// circles of class "waiting-point"), the longest wait ("longest-point") and
// the longest ack wait of each kSampleInterval ("ack-point"), in minutes, as
// one <svg> element, styled by the page's style sheet (an inline style would
// need the policy to allow it).
std::string RenderPlot(const StatusView& view);

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_STATUS_STATUS_PAGE_H_
