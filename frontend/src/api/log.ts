// The log facility's page interface; loaded as its own chunk by the console mirror.
import { writeLog, type LogLevel } from "./plugins";

export function sendLogLine(level: LogLevel, message: string): Promise<unknown> {
  return writeLog(level, message);
}
