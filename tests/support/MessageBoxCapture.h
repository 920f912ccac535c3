// Catches the message boxes that the library shows, instead of showing them.
#ifndef MESSAGEBOXCAPTURE_H
#define MESSAGEBOXCAPTURE_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TestText.h"
#include "XOs.h"

// The message boxes shown while it lives, in UTF-8. Thread-safe: the worker
// shows them.
class XMessageBoxCapture
{
public:
    XMessageBoxCapture() { XOsSetMessageBoxHook(&XMessageBoxCapture::Hook, this); }
    ~XMessageBoxCapture() { XOsSetMessageBoxHook(nullptr, nullptr); }

    // As {caption, text}, in order.
    std::vector<std::pair<std::string, std::string>> Boxes() const
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        return m_Boxes;
    }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> Texts;
        for (const auto& Box : Boxes())
            Texts.push_back(Box.second);
        return Texts;
    }
    std::vector<std::string> Captions() const
    {
        std::vector<std::string> Captions;
        for (const auto& Box : Boxes())
            Captions.push_back(Box.first);
        return Captions;
    }

private:
    XMessageBoxCapture(const XMessageBoxCapture&);
    XMessageBoxCapture& operator=(const XMessageBoxCapture&);

    static void Hook(void* pvContext, const QZWCHAR* pszText, const QZWCHAR* pszCaption)
    {
        XMessageBoxCapture* pThis = (XMessageBoxCapture*)pvContext;
        std::lock_guard<std::mutex> Guard(pThis->m_Lock);
        pThis->m_Boxes.emplace_back(Narrow(pszCaption), Narrow(pszText));
    }

    mutable std::mutex m_Lock;
    std::vector<std::pair<std::string, std::string>> m_Boxes;
};

#endif
