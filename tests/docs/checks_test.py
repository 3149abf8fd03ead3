#!/usr/bin/env python3
"""The docs checks themselves: each catches what it is for and passes what is right."""

import pathlib
import unittest

import changelogs
import markdown_links
import markdown_text
import no_history

HERE = pathlib.Path(__file__).resolve().parent
FIXTURE = pathlib.Path("fixtures/links")


class Links(unittest.TestCase):
    def broken(self, name):
        return [(target, why) for _, target, why in
                markdown_links.broken_links(HERE, FIXTURE / name)]

    def test_every_kind_of_broken_link_is_caught(self):
        self.assertEqual(self.broken("broken.md"), [
            ("missing.md", "no such file"),
            ("target.md#no-such-heading", "no such heading"),
            ("no-such-folder/", "no such folder"),
            ("missing.png", "no such file"),  # an image
            ("#nowhere", "no such heading"),  # an anchor of the file itself
            ("target.md#options", "no such heading"),  # a labelled heading's text alone
            ("gone.md", "no such file"),  # a reference definition
        ])

    def test_links_that_resolve_pass_and_code_holds_no_links(self):
        self.assertEqual(self.broken("good.md"), [])

    def test_slugs_are_githubs(self):
        for heading, slug in [
            ("Closing", "closing"),
            ("`--wait` lasts a day at most", "--wait-lasts-a-day-at-most"),
            ("corvane-detect — find the serial port", "corvane-detect--find-the-serial-port"),
            ("COM names on Linux (and Windows)", "com-names-on-linux-and-windows"),
            ("The [window](window.md)'s *controls*", "the-windows-controls"),
            ("Snake_case stays", "snake_case-stays"),
        ]:
            with self.subTest(heading=heading):
                self.assertEqual(markdown_text.slug(heading), slug)


class Changelogs(unittest.TestCase):
    MARKDOWN = "# Changes\n\n## 1.1.0 (2027-01-04)\n\n### Added\n\n## 1.0.0 (2027-01-01)\n"
    DEBIAN = ("p (1.1.0-1) unstable; urgency=medium\n\n  * B.\n\n"
              " -- A <a@b.invalid>  Mon, 04 Jan 2027 12:00:00 +0000\n\n"
              "p (1.0.0-1) unstable; urgency=medium\n\n  * A.\n\n"
              " -- A <a@b.invalid>  Fri, 01 Jan 2027 18:00:00 +0000\n")
    METAINFO = ('<component><releases><release version="1.1.0" date="2027-01-04"/>'
                '<release version="1.0.0" date="2027-01-01"/></releases></component>')

    def problems(self, markdown=MARKDOWN, debian=DEBIAN, metainfo=METAINFO, version="1.1.0"):
        return changelogs.disagreements(
            changelogs.markdown_releases(markdown), changelogs.debian_releases(debian),
            changelogs.metainfo_releases(metainfo), version)

    def test_logs_that_agree_pass(self):
        self.assertEqual(self.problems(), [])

    def test_each_disagreement_is_caught(self):
        cases = {
            "the project at another version": dict(version="1.2.0"),
            "a Debian entry missing": dict(debian=self.DEBIAN.split("\n\np (1.0.0")[0]),
            "a Debian revision other than 1": dict(debian=self.DEBIAN.replace("1.1.0-1", "1.1.0-2")),
            "a Debian date another day": dict(debian=self.DEBIAN.replace("Mon, 04", "Sun, 03")),
            "a metainfo date another day": dict(metainfo=self.METAINFO.replace("01-04", "01-05")),
            "no metainfo releases": dict(metainfo="<component/>"),
            "CHANGELOG.md oldest first": dict(
                markdown="## 1.0.0 (2027-01-01)\n\n## 1.1.0 (2027-01-04)\n"),
        }
        for name, change in cases.items():
            with self.subTest(name):
                self.assertNotEqual(self.problems(**change), [])

    def test_a_debian_date_reads_in_utc(self):
        text = self.DEBIAN.replace("Mon, 04 Jan 2027 12:00:00 +0000", "Mon, 04 Jan 2027 23:30:00 -0100")
        self.assertEqual(changelogs.debian_releases(text)[0], ("1.1.0", "2027-01-05"))


class History(unittest.TestCase):
    def test_history_phrases_are_caught(self):
        for sentence in ["Before, a failed read was reported as an answer.",
                         "The scan used to spin on the clock.",
                         "It previously waited 30 s.",
                         "The leak was mended in issue 24.",
                         "Close now waits for the monitor.",
                         "As of this session the log is kept."]:
            with self.subTest(sentence):
                self.assertNotEqual(no_history.history_hits(sentence), [])

    def test_present_tense_text_passes(self):
        for sentence in ["Before the scan, the names are read once.",
                         "A device that no longer answers reads as gone.",
                         "The monotonic clock is used to wait for the answer.",
                         "Hardening: `-z relro -z now`.",
                         "```\nnow\n```",
                         "Nowhere else is the port opened; the knowledge stays."]:
            with self.subTest(sentence):
                self.assertEqual(no_history.history_hits(sentence), [])


if __name__ == "__main__":
    unittest.main()
