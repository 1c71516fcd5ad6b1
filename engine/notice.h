// SPDX-License-Identifier: GPL-3.0-or-later
// How the engine shows an error notice: a modal box with the error sign, shown on the
// window's thread while the calling thread waits for it to be closed.
#pragma once

#include <string>

namespace lexivert {

class Notice {
public:
    virtual ~Notice() = default;
    virtual void ShowError(const std::string& text) = 0;
};

}  // namespace lexivert
