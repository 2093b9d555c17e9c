// Sanitizer builds: fontconfig's caches and the offscreen platform's screen objects live until the process ends.
#pragma once

#define VTVW_OFFSCREEN_LEAK_SUPPRESSIONS                                                                 \
    "leak:libfontconfig.so\nleak:libqoffscreen.so\nleak:QScreen::QScreen\n"                             \
    "leak:QPlatformScreen::QPlatformScreen\nleak:QWindowSystemInterface::handleScreenAdded\n"
