#!/usr/bin/env python3
"""Compiles every TypeScript block of the integration guide with tsc --strict, as the page's
developers would use it: a ```ts block once as a plain script that references the declarations
and once as a module that imports them, a ```ts module block as a module only.

    check_guide_snippets.py TSC GUIDE SDK_DIR
"""
import pathlib
import re
import subprocess
import sys
import tempfile

tsc, guide, sdk = sys.argv[1:4]
declarations = (pathlib.Path(sdk) / 'ritmolenta-bridge').resolve()
blocks = re.findall(r'^```ts( module)?\n(.*?)^```', pathlib.Path(guide).read_text(), re.S | re.M)
if not blocks:
    sys.exit(f'{guide} has no TypeScript blocks')

reference = re.compile(r'^/// <reference path="[^"]*ritmolenta-bridge\.d\.ts" />\n', re.M)
failed = 0
with tempfile.TemporaryDirectory() as tmp:
    for number, (module_only, code) in enumerate(blocks, 1):
        # The guide names the declarations from a page folder beside sdk/; here they are where
        # the checkout has them.
        code = code.replace("'../sdk/ritmolenta-bridge'", f"'{declarations}'")
        bare = reference.sub('', code)
        forms = {'module': f"import type * as Bridge from '{declarations}';\n{bare}\nexport {{}};\n"}
        if not module_only:
            forms['script'] = f'/// <reference path="{declarations}.d.ts" />\n{bare}'
        for form, text in forms.items():
            path = pathlib.Path(tmp) / f'snippet{number}-{form}.ts'
            path.write_text(text)
            run = subprocess.run([tsc, '--noEmit', '--pretty', 'false', '--strict', '--target',
                                  'es2020', '--lib', 'es2020,dom', str(path)],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                failed += 1
                print(f'snippet {number} of {guide} as a {form}:\n{text}\n{run.stdout}{run.stderr}')
print(f'{len(blocks)} snippets, {failed} failed forms')
sys.exit(1 if failed else 0)
