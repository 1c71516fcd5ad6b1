// SPDX-License-Identifier: GPL-3.0-or-later
// Attributes of a dictionary header element: ParseHeaderAttributes and DecodeReferences,
// declared with the rest of the header's readers.
#pragma once

#include "reader/header.h"
