/*
 * Turns a fallback reason into German text for the player and hands a run's events to the receiver
 * under one lock. Full events and progress share the last-told figures: a full event resets them,
 * so the progress after it always passes.
 */
#include "update/events.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"

namespace update {

std::string fallbackText(const FallbackReason& reason) {
  const std::string& d = reason.detail;
  switch (reason.why) {
    case Fallback::noIndex:
      return "kein Dateiindex veröffentlicht";
    case Fallback::notInstalled:
      return "kein Client installiert";
    case Fallback::indexUnusable:
      // The detail of an unusable index is already German text and is returned unchanged.
      return d;
    case Fallback::invalidEntry:
      return fmt::format("Dateiindex ungültig: {}", base::quoteShort(d));
    case Fallback::tooMuchChanged:
      return "mehr als die Hälfte des Archivs ist geändert";
    case Fallback::noRanges:
      return "der Server liefert keine Teilbereiche";
    case Fallback::rangeRefused:
      return "der Server lehnt den Teilbereich ab (HTTP 416)";
    case Fallback::rangeFailed:
      return fmt::format("Teilbereich laden: {}", d);
    case Fallback::rangeEncoded:
      return fmt::format("der Server liefert den Teilbereich kodiert ({})", base::clip(d));
    case Fallback::wrongRange:
      return fmt::format("der Server liefert einen anderen Teilbereich als erbeten ({})",
                         base::clip(d.empty() ? "ohne Content-Range" : d));
    case Fallback::tooMuchData:
      return "der Server liefert mehr als den erbetenen Teilbereich";
    case Fallback::tooSlow:
      return "der Server liefert die Teilbereiche zu langsam";
    case Fallback::archiveChanged:
      return "das Archiv auf dem Server hat sich während der Aktualisierung geändert";
    case Fallback::entryFailed:
      return fmt::format("Eintrag {} kam zweimal fehlerhaft an", base::quoteShort(d));
  }
  // A value outside the listed cases falls back to the bare detail.
  return d;
}

void EventSink::operator()(const UpdateEvent& event) {
  if (!events_) return;
  base::MutexLock lock(mu_);
  // Resets the figures to -1, so the next progress passes even with smaller numbers.
  lastDone_ = lastTotal_ = -1;
  events_(event);
}

void EventSink::progress(UpdateEventKind kind, std::int64_t done, std::int64_t total) {
  if (!events_) return;
  base::MutexLock lock(mu_);
  // Example: after fetching 500 of 1000, a late 400 of 1000 is dropped, and so is 600 of 900,
  // because the total shrank.
  if (kind == lastKind_ && (done < lastDone_ || total < lastTotal_)) return;
  lastKind_ = kind;
  lastDone_ = done;
  lastTotal_ = total;
  events_({.kind = kind, .done = done, .total = total});
}

}  // namespace update
