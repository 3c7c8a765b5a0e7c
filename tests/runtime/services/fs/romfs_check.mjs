// Independent view of RomFS images for the tests, through the npm package
// @tootallnate/romfs installed in the build tree.
//   list-folder <folder>              listing of a host folder
//   list-image <npm dir> <image>      listing of an image, decoded by the package
//   encode <npm dir> <folder> <out>   the package's image of a host folder
// A listing has one line per folder ("D path") and per file
// ("F path size sha256"), sorted; dot entries of folders are left out.
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

function listFolder(folder, prefix, out) {
	for (const name of readdirSync(folder)) {
		if (name.startsWith('.')) continue;
		const host = join(folder, name);
		const st = statSync(host);
		if (st.isDirectory()) {
			out.push(`D ${prefix}${name}`);
			listFolder(host, `${prefix}${name}/`, out);
		} else if (st.isFile()) {
			const bytes = readFileSync(host);
			out.push(`F ${prefix}${name} ${bytes.length} ${sha(bytes)}`);
		}
	}
}

async function listImage(entry, prefix, out) {
	for (const name of Object.keys(entry)) {
		const value = entry[name];
		if (value instanceof Blob) {
			const bytes = Buffer.from(await value.arrayBuffer());
			out.push(`F ${prefix}${name} ${bytes.length} ${sha(bytes)}`);
		} else {
			out.push(`D ${prefix}${name}`);
			await listImage(value, `${prefix}${name}/`, out);
		}
	}
}

function folderEntry(folder) {
	const entry = {};
	for (const name of readdirSync(folder)) {
		if (name.startsWith('.')) continue;
		const host = join(folder, name);
		const st = statSync(host);
		if (st.isDirectory()) entry[name] = folderEntry(host);
		else if (st.isFile()) entry[name] = new Blob([readFileSync(host)]);
	}
	return entry;
}

const pkg = (dir) =>
	import(pathToFileURL(join(dir, 'node_modules/@tootallnate/romfs/dist/index.js')).href);

const [mode, ...args] = process.argv.slice(2);
const lines = [];
if (mode === 'list-folder') {
	listFolder(args[0], '', lines);
} else if (mode === 'list-image') {
	const romfs = await pkg(args[0]);
	const root = await romfs.decode(new Blob([readFileSync(args[1])]));
	await listImage(root, '', lines);
} else if (mode === 'encode') {
	const romfs = await pkg(args[0]);
	const image = await romfs.encode(folderEntry(args[1]));
	writeFileSync(args[2], Buffer.from(await image.arrayBuffer()));
} else {
	console.error(`unknown mode ${mode}`);
	process.exit(2);
}
lines.sort();
for (const line of lines) console.log(line);
