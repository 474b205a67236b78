#include "update/download.h"
namespace update {
base::Error Download(const base::Context&, HttpClient&, const std::filesystem::path&, std::int64_t, const ProgressFunc&, const Artifact&) { return base::Error("nicht implementiert"); }
bool equalBytes(std::span<const unsigned char> a, std::span<const unsigned char> b) { return a.size() == b.size(); }
}  // namespace update
