#include "vireton/serve/events.h"

namespace vireton::serve {

std::string write_serve_event(const ServeEvent& event) {
  std::string out;
  json::Writer writer(out);
  json::write(writer, event);
  return out;
}

std::string_view event_name(const ServeEvent& event) { return ev::kEventNames[event.index()]; }

}  // namespace vireton::serve
