// Linked into the viewer's test programs that run on the offscreen platform. Sanitizer builds: fontconfig's
// caches and the offscreen platform's screen objects live until the process ends; the leak check leaves those
// alone and checks everything else.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libqoffscreen.so\nleak:QScreen::QScreen\n"
           "leak:QPlatformScreen::QPlatformScreen\nleak:QWindowSystemInterface::handleScreenAdded\n";
}
