#pragma once
// The main window's child web views (platform/shell/child_view.hpp): they lie as overlay
// children over the app's view, each placed at its own rectangle. Main thread.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/child_view.hpp"

typedef struct _GtkOverlay GtkOverlay;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitDownload WebKitDownload;

namespace platform::shell {

class ChildViewImpl;

class ChildViews {
public:
    ChildViews();
    ~ChildViews();
    ChildViews(const ChildViews&) = delete;
    ChildViews& operator=(const ChildViews&) = delete;

    // The overlay holds the app's view as its main child; views share `context`.
    void attach(GtkOverlay* overlay, WebKitWebContext* context);
    // The window is going: every view is closed.
    void detach();

    Result<ChildView*> create(ChildViewOptions options);
    ChildView* find(std::string_view label) const;
    // Whether a download of the context may go on: only one that a child view's handler lets
    // through. The app's own view never downloads.
    bool allows_download(WebKitDownload* download) const;

private:
    friend class ChildViewImpl;
    void remove(const ChildViewImpl* view);
    const ChildViewImpl* find_widget(const void* widget) const;

    GtkOverlay* overlay_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    unsigned long position_handler_ = 0;
    std::map<std::string, std::unique_ptr<ChildViewImpl>, std::less<>> views_;
};

}  // namespace platform::shell
