// Drives the npm package @themezernx/sarclib for the SARC and Yaz0 tests:
//   pack <out> <name> <file> [<name> <file> ...]  little-endian archive of the files
//   list <archive>        one line per member: name, hash, size, bytes in hex
//   yaz0 <in> <out> <level>   compresses a file
//   unyaz0 <in> <out>         decompresses a file
import { createRequire } from "node:module";
import { readFileSync, writeFileSync } from "node:fs";

const require = createRequire(process.env.SARCLIB_DIR + "/");
const { SarcFile, compressYaz0, decompressYaz } = require("@themezernx/sarclib");

// The archives' name hash (multiplier 101 over the UTF-8 bytes).
function nameHash(name) {
    let h = 0;
    for (const b of new TextEncoder().encode(name)) h = (Math.imul(h, 101) + b) >>> 0;
    return h >>> 0;
}

const [cmd, ...args] = process.argv.slice(2);
if (cmd === "pack") {
    const sarc = new SarcFile(true);
    for (let i = 1; i + 1 < args.length; i += 2) sarc.addRawFile(readFileSync(args[i + 1]), args[i]);
    writeFileSync(args[0], sarc.save(0));
} else if (cmd === "list") {
    const sarc = new SarcFile();
    sarc.load(readFileSync(args[0]));
    if (!sarc.getIsLittleEndian()) throw new Error("big-endian archive");
    for (const f of sarc.getFiles())
        console.log(`${f.name} ${nameHash(f.name)} ${f.data.length} ${Buffer.from(f.data).toString("hex")}`);
} else if (cmd === "yaz0") {
    writeFileSync(args[1], compressYaz0(readFileSync(args[0]), 0, Number(args[2])));
} else if (cmd === "unyaz0") {
    writeFileSync(args[1], decompressYaz(readFileSync(args[0])));
} else {
    throw new Error("unknown command " + cmd);
}
