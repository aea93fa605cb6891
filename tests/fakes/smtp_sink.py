"""An aiosmtpd handler that records every mail it accepts.

Run as: python3 -m aiosmtpd -n -l 127.0.0.1:PORT -c smtp_sink.Recorder DIR
For the Nth mail it writes N.from (the envelope sender), N.to (the recipients, one a line),
N.data (the message bytes as received, after the server undid the dot-stuffing) and last
N.done, so a reader that sees N.done finds the other three complete.
"""

import os


class Recorder:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    @classmethod
    def from_cli(cls, parser, *args):
        if len(args) != 1:
            parser.error("smtp_sink.Recorder takes one argument: the directory to write to")
        return cls(args[0])

    def _write(self, name, data):
        with open(os.path.join(self.directory, name), "wb") as f:
            f.write(data)

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        n = str(self.count)
        self._write(n + ".from", (envelope.mail_from or "").encode("utf-8", "surrogateescape"))
        rcpts = "".join(r + "\n" for r in envelope.rcpt_tos)
        self._write(n + ".to", rcpts.encode("utf-8", "surrogateescape"))
        self._write(n + ".data", envelope.original_content or b"")
        self._write(n + ".done", b"")
        return "250 Message accepted for delivery"
