/*
 * Settles the install folder in a fixed order: the option folder, then a saved folder unless
 * chooseAgain is set, then the proposal, which is returned at once or offered by question.
 * Relative paths count from launcherDir. A folder chosen by question is saved with the other saved
 * settings kept.
 */
#include "launcher/terminal/install_dir_prompt.h"

#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "launcher/core/config.h"
#include "launcher/core/paths.h"
#include "update/install.h"

namespace launcher {

base::Result<std::string> installDirResolver::resolve() {
  // The option folder is neither checked nor saved.
  if (!optionDir.empty()) return normalizePath(optionDir, launcherDir);

  auto cfg = loadConfig(settingsPath);
  if (!cfg) return base::fail(cfg.error());
  if (!cfg->InstallDir.empty() && !chooseAgain) return normalizePath(cfg->InstallDir, launcherDir);

  std::string proposal = proposedDir;
  if (!cfg->InstallDir.empty()) {
    auto saved = normalizePath(cfg->InstallDir, launcherDir);
    if (!saved) return base::fail(saved.error());
    proposal = *saved;
  }
  if (!interactive) return proposal;
  if (!chooseAgain && update::HasInstallation(proposal)) return proposal;

  auto chosen = prompt(proposal);
  if (!chosen) return base::fail(chosen.error());
  const launcherConfig updated{*chosen, cfg->NetworkMode, cfg->LANManifestURL};
  // On a fresh profile the configuration folder does not exist yet.
  auto err = base::makeFolders(std::filesystem::path(settingsPath).parent_path());
  // If making the folder fails, saving is skipped; either failure is only reported, and the choice
  // is still returned.
  if (!err) err = saveConfig(settingsPath, updated);
  if (err) {
    *output << "Hinweis: Auswahl konnte nicht gespeichert werden (" << err.text() << ")\n" << std::flush;
  }
  return chosen;
}

base::Result<std::string> installDirResolver::prompt(const std::string& proposal) {
  std::ostream& out = *output;
  out << "Wohin soll der Client installiert werden?\n"
      << "  Standard: " << proposal << "\n"
      << "  Pfad eingeben oder Enter für den Standard. Relative Pfade gelten ab dem Launcher-Ordner.\n";
  for (;;) {
    out << "> " << std::flush;
    auto line = input->readLine();
    if (!line) return base::fail(base::Error::wrap("Eingabe lesen", line.error()));
    // At end of input this pass is the last one: an invalid entry then fails the run instead of
    // asking again.
    const bool last = line->eof;
    if (last) out << "\n";

    std::string candidate = proposal;
    if (const auto typed = base::trim(line->text); !typed.empty()) {
      auto normalized = normalizePath(typed, launcherDir);
      if (!normalized) {
        out << "  " << normalized.error().text() << "\n";
        if (last) return base::fail(normalized.error());
        continue;
      }
      candidate = *normalized;
    }
    // This check also applies to the untouched proposal, so Enter on an unsuitable default asks
    // again.
    if (auto err = checkInstallTarget(candidate)) {
      out << "  " << err.text() << "\n";
      if (last) return base::fail(err);
      continue;
    }
    return candidate;
  }
}

}  // namespace launcher
