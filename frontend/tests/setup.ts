import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// The first render of a file mounts the whole page, and a file's first role query walks the whole
// accessibility tree: on a loaded machine (CI on two cores) each can take seconds.
configure({ asyncUtilTimeout: 10000 });

afterEach(() => cleanup());
