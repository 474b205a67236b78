// The few user actions that the end-to-end tests perform on the page's controls,
// in one place: the placeholder page and the real launcher page share these labels,
// so only this file knows how the page is laid out.
#pragma once

#include <string>

#include "support/wait_state.h"
#include "support/webdriver.h"

namespace page_actions {

inline const std::string kInstallButton = "//button[contains(., 'installieren') or contains(., 'aktualisieren')]";
inline const std::string kStartButton = "//button[contains(., 'SPIEL STARTEN')]";
inline const std::string kCancelButton = "//button[normalize-space(.)='Abbrechen']";
inline const std::string kFolderButton = "//button[contains(., 'Ordner wählen')]";
inline const std::string kLanOption = "//select[@aria-label='Netzwerkmodus']/option[@value='lan']";
inline const std::string kErrorDetails =
    "//summary[contains(., 'Details')] | //button[contains(., 'Details anzeigen')]";

// Whether the page shows `text` in some element within `bound` (it redraws from its poll).
inline bool showsText(testing_support::WebDriver& d, const std::string& text,
                      std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  return testing_support::waitUntil([&] { return !d.find("//*[contains(text(), '" + text + "')]").empty(); }, bound,
                                    std::chrono::milliseconds(100));
}

inline bool clickInstall(testing_support::WebDriver& d) {
  return d.click(kInstallButton);
}
inline bool clickStart(testing_support::WebDriver& d) {
  return d.click(kStartButton);
}
inline bool clickCancel(testing_support::WebDriver& d) {
  return d.click(kCancelButton);
}
inline bool clickChooseFolder(testing_support::WebDriver& d) {
  return d.click(kFolderButton);
}
inline bool chooseLanMode(testing_support::WebDriver& d) {
  return d.click(kLanOption);
}
inline bool openErrorDetails(testing_support::WebDriver& d) {
  return d.click(kErrorDetails);
}

}  // namespace page_actions
