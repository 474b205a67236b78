#include "update/delta.h"

namespace update {

base::Result<DeltaResult> UpdateFromIndex(const base::Context& ctx, HttpClient& http, const DeltaRequest& request) {
  (void)ctx;
  (void)http;
  DeltaResult result;
  if (!request.artifact.Index) {
    result.fallbackReason = "kein Dateiindex";
    return result;
  }
  result.fallbackReason = "Teilaktualisierung ist noch nicht verfügbar";
  return result;
}

}  // namespace update
