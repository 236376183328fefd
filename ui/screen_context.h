// screen_context: what a screen receives from the shell when its view is built: the stores it works
// on, the refresh callback, the laboratory profile as the shell read it, and the hand-offs to the
// invoice editor. A cheap handle: copies share one state (all but the refresh callback), so a view keeps its
// own copy and sees the profile the shell reads again after a screen changed it. Used on the UI thread only;
// a worker takes copies of the values it needs (the Stores, the profile).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "database/queries.h"
#include "database/stores.h"

namespace ui {

class ScreenContext {
  public:
    explicit ScreenContext(database::Stores stores = {}, std::function<void()> refresh = {})
        : shared_(std::make_shared<Shared>()), refresh_(std::move(refresh)) {
        shared_->stores = std::move(stores);
    }

    // A copy that shares this context's state but calls `refresh` (the shell gives each screen the
    // callback its row of the screen table asks for).
    ScreenContext with_refresh(std::function<void()> refresh) const {
        ScreenContext copy = *this;
        copy.refresh_ = std::move(refresh);
        return copy;
    }

    // The installation's two data files; every store call of the screen goes to these.
    const database::Stores& stores() const { return shared_->stores; }

    // Reloads the editor's profile and clinics (and this context's profile) after the screen changed
    // the main store's clinics, profile or workshop. Does nothing when the shell gave no callback.
    void refresh() const {
        if (refresh_) refresh_();
    }

    // The laboratory profile as the shell last read it (at start-up, and after every refresh): what a
    // screen takes at its build. An action that prints the laboratory or mails from its account
    // reads the stored profile at each click instead, since another workstation may have changed it.
    const database::LabProfile& profile() const { return shared_->profile; }
    void set_profile(database::LabProfile profile) { shared_->profile = std::move(profile); }

  private:
    struct Shared {
        database::Stores stores;
        database::LabProfile profile;
    };
    std::shared_ptr<Shared> shared_;
    std::function<void()> refresh_;
};

}  // namespace ui
