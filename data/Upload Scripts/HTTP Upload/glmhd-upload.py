#!/usr/bin/python3
# Glimtra HD upload service: sends a movie to a web server the user runs, with an HTTP PUT (the
# file at the address) or POST (a form with the field "file"), through curl.
#
# The address is the first line of the file "upload-url" in this folder (lines starting with "#"
# are skipped), or the environment variable GLMHD_UPLOAD_URL, of the form
#     [PUT|POST] http(s)://host[:port]/path
# PUT is the default. An address that ends with "/" gets the file name (the title, when one is
# given, with the movie's extension) added. User name and password, when given, go to the server
# as HTTP basic authentication; the password comes on standard input and reaches curl through its
# configuration on standard input, never a command line.
#
# The reply, once the server answers 2xx: the first line of its body when that is an http(s)
# address (a POST service names where it put the file), else the address uploaded to.

import os
import re
import subprocess
import sys
import tempfile
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SETTING = os.path.join(HERE, 'upload-url')


def report(line):
    sys.stdout.write(line + '\n')
    sys.stdout.flush()


def fail(number, text):
    report('Error (%d): %s' % (number, ' '.join(text.split())))
    sys.exit(1)


def configured_target():
    line = os.environ.get('GLMHD_UPLOAD_URL', '').strip()
    if not line:
        try:
            with open(SETTING, encoding='utf-8') as f:
                for candidate in f:
                    candidate = candidate.strip()
                    if candidate and not candidate.startswith('#'):
                        line = candidate
                        break
        except OSError:
            pass
    if not line:
        fail(1, 'No upload address is set: write it into "%s" (for example: PUT https://example.org/movies/)' % SETTING)
    method, _, rest = line.partition(' ')
    if method.upper() in ('PUT', 'POST') and rest.strip():
        method, url = method.upper(), rest.strip()
    else:
        method, url = 'PUT', line
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ('http', 'https') or not parts.netloc:
        fail(2, 'The upload address is not an http or https address: %s' % url)
    return method, url


def parse_arguments(argv):
    given = {'user': None, 'password': None, 'title': None, 'path': None}
    wants_password = False
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == '--':
            if i + 1 < len(argv):
                given['path'] = argv[i + 1]
            break
        if a == '--password-stdin':
            wants_password = True
        elif a.startswith('-u'):
            given['user'] = a[2:]
        elif a.startswith('-t'):
            given['title'] = a[2:]
        elif not a.startswith('-'):
            given['path'] = a
        i += 1
    if wants_password:
        given['password'] = sys.stdin.readline().rstrip('\n')
    return given


def quoted(value):
    # curl's configuration syntax: a double-quoted string with backslash escapes.
    return '"' + value.replace('\\', '\\\\').replace('"', '\\"').replace('\n', '\\n').replace('\r', '\\r') + '"'


def upload(given):
    path = given['path']
    if not path or not os.path.isfile(path):
        fail(3, 'There is no movie at %s' % path)
    method, url = configured_target()
    total = os.path.getsize(path)
    name = os.path.basename(path)
    if given['title']:
        title = re.sub(r'[/\\\x00-\x1f]', '_', given['title']).strip() or name
        name = title + os.path.splitext(path)[1]
    if url.endswith('/'):
        url += urllib.parse.quote(name)

    config = ['url = ' + quoted(url)]
    if given['user'] or given['password']:
        config.append('user = ' + quoted('%s:%s' % (given['user'] or '', given['password'] or '')))
    if method == 'PUT':
        config.append('upload-file = ' + quoted(path))
    else:
        config.append('form = ' + quoted('file=@"%s";filename="%s"' % (path.replace('"', '\\"'), name.replace('"', '\\"'))))

    with tempfile.TemporaryDirectory(prefix='glmhd-upload-') as scratch:
        answer_file = os.path.join(scratch, 'answer')
        config.append('output = ' + quoted(answer_file))
        curl = subprocess.Popen(['curl', '--config', '-', '--progress-bar', '--write-out', '%{http_code}'],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        curl.stdin.write(('\n'.join(config) + '\n').encode('utf-8'))
        curl.stdin.close()
        messages = []
        shown = -1
        pending = b''
        # curl redraws its bar ("####   42.0%") after a carriage return, and ends nothing
        # after it until the next redraw: a bar is read as soon as its "%" has come (the last
        # one, once the movie is sent, can stand for as long as the server takes to answer).
        # Anything else it prints there is a message.
        bar_pattern = r'[#\s]*?(\d+(?:\.\d+)?)%\s*'

        def progress(text):
            nonlocal shown
            bar = re.fullmatch(bar_pattern, text)
            if not bar:
                return False
            done = min(total, int(float(bar.group(1)) * total / 100.0))
            if done != shown:
                shown = done
                report('Progress: %d/%d' % (done, total))
            return True

        while True:
            chunk = curl.stderr.read1(4096)
            if not chunk:
                break
            pending += chunk
            pieces = re.split(rb'[\r\n]', pending)
            pending = pieces.pop()
            for piece in pieces:
                text = piece.decode('utf-8', 'replace')
                if not progress(text) and text.strip():
                    messages.append(text.strip())
            progress(pending.decode('utf-8', 'replace'))
        if pending.strip():
            messages.append(pending.decode('utf-8', 'replace').strip())
        status = curl.wait()
        code = curl.stdout.read().decode('ascii', 'replace').strip()
        first = ''
        try:
            with open(answer_file, encoding='utf-8', errors='replace') as f:
                first = f.readline().strip()
        except OSError:
            pass
    if status != 0:
        fail(status, messages[-1] if messages else 'curl failed with status %d' % status)
    if not code.isdigit() or not 200 <= int(code) < 300:
        fail(int(code) if code.isdigit() else 4, 'The server answered %s to the %s of %s' % (code or 'nothing', method, url))
    if shown != total:
        report('Progress: %d/%d' % (total, total))
    report('URL: ' + (first if re.fullmatch(r'https?://\S+', first) else url))


def main():
    if len(sys.argv) == 2 and sys.argv[1] == '--list-requirements':
        return
    if len(sys.argv) == 2 and sys.argv[1] == '--list-options':
        sys.stdout.write('upt')
        return
    if len(sys.argv) == 2 and sys.argv[1].startswith('--list-categories='):
        return
    upload(parse_arguments(sys.argv[1:]))


if __name__ == '__main__':
    main()
