// How the server document talks to whatever front end runs it: the headless
// daemon writes to stderr, the desktop program shows windows.
#pragma once

#include <string>

class CChannel;

enum class MessageIcon { Warning, Stop, Information, Question, None };

class IDocumentUI {
public:
    virtual ~IDocumentUI() = default;
    // nId is the string number; text is the formatted message (UTF-8).
    virtual void ShowMessage(int nId, const std::string& text, MessageIcon icon) = 0;
    // The main window's caption (UTF-8). Front ends without a live main
    // window ignore it.
    virtual void SetCaption(const std::string& text) = 0;
    // The members of a channel changed (the view refreshes its row).
    virtual void UpdateViews(CChannel* pHint) = 0;
    // Channels were added, removed, renamed or changed outside the view
    // (a reload, the control socket): the view rebuilds its rows.
    virtual void ChannelsChanged() {}
    // The server's own messages in English (either program under a locale
    // that is not Japanese).
    virtual bool IsEnglish() const { return false; }
};
