"""Headless Chromium for the browser-side tests, started the same way by
each: the Debian binaries, no sandbox as root (Chromium's sandbox refuses
root), no /dev/shm (small in containers)."""
import os
import shutil

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def options(*args):
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    opts.add_argument("--headless=new")
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    opts.add_argument("--disable-dev-shm-usage")
    for a in args:
        opts.add_argument(a)
    return opts


def start(opts):
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(driver_path), options=opts)
