import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// The first render of a file mounts the whole page; on a loaded machine that takes over a second.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => cleanup());
