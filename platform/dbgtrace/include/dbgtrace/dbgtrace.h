/* A small file logger for the GenTL producer.
 *
 *   log_init(path, level, truncate)  opens (or switches to) the log file; 0 on success, -1 on failure, in
 *                                    which case the previous file, if any, stays in use.
 *   log_relase()                     flushes and closes the log file; later messages are dropped until the
 *                                    next log_init.
 *   logDebug/logInfo/logWarn/logError(message, file, line)
 *                                    write one line "[date time] [thread] message (file:line)"; file may be
 *                                    null (no position is written).  Line ends at the end of the message are
 *                                    dropped, since each message becomes one line.
 *
 * Levels: 1 debug, 2 information, 3 warning, 4 error; a message is written when its level is at least the
 * level given at log_init.  Any other level (such as 0 or 99) writes every message.  With truncate true an
 * existing file is emptied, otherwise messages are appended.
 *
 * Every function may be called from any thread at any time; each message is written as a whole line and
 * flushed at once, so lines of concurrent writers never mix and a crash loses no written message.
 * Messages before the first log_init are dropped. */
#ifndef DBGTRACE_DBGTRACE_H
#define DBGTRACE_DBGTRACE_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

int log_init(const char* path, int level, bool truncate);
void log_relase(void);

void logDebug(const char* message, const char* file, int line);
void logInfo(const char* message, const char* file, int line);
void logWarn(const char* message, const char* file, int line);
void logError(const char* message, const char* file, int line);

#ifdef __cplusplus
}
#endif

#endif /* DBGTRACE_DBGTRACE_H */
