#!/usr/bin/env python3
"""scripts/check-links run on small pages in a temporary folder: its exact output and exit
status for links that resolve and links that do not."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-links")

# The page every case links to: its headings, as GitHub turns them into anchors.
TARGET_PAGE = textwrap.dedent("""\
    # Reliability

    ## The soak: publishing `under` faults!

    ## Limits

    ## Limits

    ## Größe ändern

    ## [Linked](other.md) heading

    ```sh
    # not a heading: inside a fenced block
    ```
    """)


def run(folder, *pages):
    result = subprocess.run([sys.executable, SCRIPT, *pages], cwd=folder, capture_output=True, text=True)
    return result.returncode, result.stdout


class CheckLinksTest(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.folder = self.temp.name
        os.mkdir(os.path.join(self.folder, "docs"))
        self.write("docs/target.md", TARGET_PAGE)
        self.write("docs/source file.cpp", "int main() {}\n")

    def tearDown(self):
        self.temp.cleanup()

    def write(self, name, text):
        with open(os.path.join(self.folder, name), "w", encoding="utf-8") as page:
            page.write(text)

    def test_links_that_resolve(self):
        # What the page holds, and how many of its links are relative ones to check.
        cases = [
            ("a file beside the page", "[t](docs/target.md)", 1),
            ("a folder", "[d](docs/)", 1),
            ("a percent-encoded name", "[s](docs/source%20file.cpp)", 1),
            ("punctuation and code markup dropped from the heading", "[x](docs/target.md#the-soak-publishing-under-faults)", 1),
            ("a repeated heading numbered", "[x](docs/target.md#limits-1)", 1),
            ("letters beyond ASCII kept", "[x](docs/target.md#größe-ändern)", 1),
            ("a link in a heading read by its text", "[x](docs/target.md#linked-heading)", 1),
            ("an anchor of this page", "# Top\n\n[x](#top)", 1),
            ("an anchor of a page that is no Markdown is not read", "[x](docs/source%20file.cpp#L1)", 1),
            ("a reference definition", "[x]: docs/target.md#limits", 1),
            ("a scheme is not followed", "[x](https://example.com/missing.md) [m](mailto:a@example.com)", 0),
            ("a code span is no link", "`[x](missing.md)`", 0),
            ("a fenced block holds no links", "```\n[x](missing.md)\n```", 0),
        ]
        for name, text, count in cases:
            with self.subTest(name):
                self.write("README.md", text + "\n")
                self.assertEqual(run(self.folder, "README.md"),
                                 (0, f"check-links: {count} links in 1 page resolve\n"))

    def test_broken_links_each_reported_with_their_line(self):
        self.write("README.md", textwrap.dedent("""\
            # Top

            [gone](docs/missing.md) and [fine](docs/target.md)
            [no heading](docs/target.md#limits-2)
            [heading in a fence](docs/target.md#not-a-heading-inside-a-fenced-block)
            [this page](#bottom)
            ![chart](docs/chart.png)
            """))
        self.assertEqual(run(self.folder, "README.md"), (1, textwrap.dedent("""\
            README.md:3: docs/missing.md: no such file
            README.md:4: docs/target.md#limits-2: no heading in docs/target.md for #limits-2
            README.md:5: docs/target.md#not-a-heading-inside-a-fenced-block: no heading in docs/target.md for #not-a-heading-inside-a-fenced-block
            README.md:6: #bottom: no heading in README.md for #bottom
            README.md:7: docs/chart.png: no such file
            check-links: 5 of 6 links broken
            """)))

    def test_links_resolve_relative_to_their_page(self):
        self.write("README.md", "[d](docs/target.md#limits)\n")
        self.write("docs/guide.md", "[up](../README.md) [beside](target.md#limits) [wrong](docs/target.md)\n")
        self.assertEqual(run(self.folder, "README.md", "docs/guide.md"), (1,
                         "docs/guide.md:1: docs/target.md: no such file\ncheck-links: 1 of 4 links broken\n"))

    def test_a_page_that_is_not_there(self):
        self.assertEqual(run(self.folder, "MISSING.md"), (1, "MISSING.md: no such page\n"))


if __name__ == "__main__":
    unittest.main()
