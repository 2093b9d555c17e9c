// The OpenGL loader with stand-in address lookups: missing functions, no context, versions below 3.3.
#include <ezgui/gl_loader.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const char* g_version = nullptr;
// Name of the one function the lookup denies; null denies none.
const char* g_missing = nullptr;

const GLubyte* fake_get_string(GLenum name)
{
    return name == GL_VERSION ? reinterpret_cast<const GLubyte*>(g_version) : nullptr;
}
// Stands in for every function other than glGetString; only its non-null address matters here.
void fake_any() {}

ezgui_gl_proc fake_lookup(const char* name)
{
    // Tested first, so that even glGetString could be made missing.
    if (g_missing && std::strcmp(name, g_missing) == 0)
        return nullptr;
    if (std::strcmp(name, "glGetString") == 0)
        return reinterpret_cast<ezgui_gl_proc>(&fake_get_string);
    return &fake_any;
}

// Each row sets the two globals that the fake lookup reads and then loads. Rows that load come
// before rows that fail, so the check of Clear also shows that a failed load leaves no pointers
// from an earlier success.
TEST(GlLoader, LoadsOnlyAComplete33OrNewerContext)
{
    const struct {
        const char* name;
        const char* version;   // GL_VERSION; null: no current context
        const char* missing;   // a function the lookup does not know
        bool loads;
        const char* why;       // part of the reason given
    } cases[] = {
        {"desktop 4.5", "4.5 (Compatibility Profile) Mesa 22.3.6", nullptr, true, ""},
        {"exactly 3.3", "3.3.0 NVIDIA 535", nullptr, true, ""},
        {"3.2 is too old", "3.2 Mesa", nullptr, false, "older than 3.3"},
        {"2.1 is too old", "2.1 Mesa 22.3.6", nullptr, false, "older than 3.3"},
        {"no current context", nullptr, nullptr, false, "no current context"},
        {"garbage version", "unknown", nullptr, false, "unreadable"},
        {"missing function", "4.5", "glReadPixels", false, "missing glReadPixels"},
    };
    for (const auto& c : cases) {
        g_version = c.version;
        g_missing = c.missing;
        std::string why;
        EXPECT_EQ(ezgui_gl_load(fake_lookup, &why), c.loads) << c.name;
        // An empty expected text is found in any string, so rows that load put no demand on the
        // reason.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        EXPECT_EQ(ezgui_gl.Clear != nullptr, c.loads) << c.name << ": the table is filled only on success";
    }
    EXPECT_FALSE(ezgui_gl_load(nullptr));
    // Drops the fake addresses from the global table so that no later test can call them.
    ezgui_gl_unload();
}

// A major number alone, as in "4", is refused: the minor one is required. Text before the number,
// as in "OpenGL ES 3.2 Mesa", is skipped.
TEST(GlLoader, ParsesDesktopAndEsVersionTexts)
{
    const struct {
        const char* text;
        bool ok;
        int major, minor;
    } cases[] = {{"4.6.0 NVIDIA", true, 4, 6}, {"OpenGL ES 3.2 Mesa", true, 3, 2}, {"3.3", true, 3, 3},
                 {"", false, 0, 0}, {"4", false, 0, 0}};
    for (const auto& c : cases) {
        int major = -1, minor = -1;
        EXPECT_EQ(ezgui_gl_parse_version(c.text, &major, &minor), c.ok) << c.text;
        // The outputs are compared only on success; what a refused text leaves in them is not
        // fixed by this test.
        if (c.ok) {
            EXPECT_EQ(major, c.major) << c.text;
            EXPECT_EQ(minor, c.minor) << c.text;
        }
    }
}

} // namespace
