#!/usr/bin/python3
"""The import as a user would write it by hand, for bench/import/run.

One request at a time and a new connection for each (requests.get without
a session), every reply held whole in memory, one pymysql connection and
one transaction per product; the same tables, rows and picture files as
the service. Run from the working directory that is to receive media/.

    naive_import.py     settings from the environment:
        SHOP_HOST, SHOP_COOKIE, SHOP_CA_FILE       the back office
        DB_HOST, DB_PORT, DB_USER, DB_NAME, MYSQL_PWD  the catalogue

Prints "details N stored M" on standard output.
"""

import os
import re

import pymysql
import requests

HOST = os.environ["SHOP_HOST"]
CA_FILE = os.environ.get("SHOP_CA_FILE") or True
HEADERS = {
    "Accept": "application/json, text/plain, */*",
    "Cookie": os.environ.get("SHOP_COOKIE", ""),
    "Referer": "https://%s/shop/manage/goods/list" % HOST,
    "X-Requested-With": "XMLHttpRequest",
}
MEDIA = "media/images/goods_library"


def get_json(url):
    reply = requests.get(url, headers=HEADERS, verify=CA_FILE, timeout=60)
    reply.raise_for_status()
    return reply.json()


def crawl():
    details = []
    for page in range(121, 188):
        try:
            listed = get_json(
                "https://%s/shop/manage/goods/list?status=1&page=%d"
                "&pageSize=20" % (HOST, page)).get("list") or []
        except (requests.RequestException, ValueError) as e:
            print("list page %d: %s" % (page, e))
            continue
        ids = []
        for goods in listed:
            if goods["id"] not in ids:
                ids.append(goods["id"])
        for goods_id in ids:
            try:
                goods = get_json("https://%s/shop/manage/goods/edit?goods_id=%s"
                                 % (HOST, goods_id)).get("goods")
            except (requests.RequestException, ValueError) as e:
                print("detail %s: %s" % (goods_id, e))
                continue
            title = (goods or {}).get("title") or ""
            if not title or "test" in title or "测试" in title:
                continue
            if not goods.get("thumbs"):
                continue
            details.append(goods)
    return details


def to_price(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return 0.0


def keywords(text):
    return ",".join(w for w in re.split(r"[\s，]+", text or "") if w)


def save_picture(address, product_id):
    name = address.rsplit("/", 1)[-1]
    directory = os.path.join(MEDIA, str(product_id))
    os.makedirs(directory, exist_ok=True)
    reply = requests.get(address, timeout=60)
    reply.raise_for_status()
    with open(os.path.join(directory, name), "wb") as f:
        f.write(reply.content)
    return "/%s/%d/%s" % (MEDIA, product_id, name)


def store(db, goods):
    base = "http://%s/data/attachment/" % HOST
    source = "tarvel_" + goods["id"]
    thumb = base + goods["thumb"] if goods.get("thumb") else ""
    with db.cursor() as cur:
        cur.execute(
            "SELECT COUNT(id) FROM product WHERE source = %s AND barcode = %s"
            " AND name = %s", (source, goods["goods_code"], goods["title"]))
        if cur.fetchone()[0] > 0:
            return False
        cur.execute(
            "INSERT INTO product (name, barcode, category, price, keywords,"
            " thumb, seq, source, status) VALUES (%s,%s,%s,%s,%s,%s,100,%s,1)",
            (goods["title"], goods["goods_code"], goods["category"],
             to_price(goods["price"]), keywords(goods["sub_title"]), thumb,
             source))
        product_id = cur.lastrowid
        pictures = ([(thumb, 1)] if thumb else []) + [
            (base + p, 0) for p in goods["thumbs"] if p
        ]
        for address, is_main in pictures:
            try:
                stored = save_picture(address, product_id)
            except (requests.RequestException, OSError) as e:
                print("picture %s: %s" % (address, e))
                continue
            cur.execute(
                "INSERT INTO product_image (product_id, image_url, is_main,"
                " seq, status) VALUES (%s,%s,%s,100,1)",
                (product_id, stored, is_main))
            if is_main:
                cur.execute(
                    "UPDATE product SET thumb = %s, updated_at = NOW(3)"
                    " WHERE id = %s", (stored, product_id))
    db.commit()
    return True


def main():
    details = crawl()
    db = pymysql.connect(host=os.environ["DB_HOST"],
                         port=int(os.environ["DB_PORT"]),
                         user=os.environ["DB_USER"],
                         password=os.environ["MYSQL_PWD"],
                         database=os.environ["DB_NAME"],
                         charset="utf8mb4")
    stored = sum(1 for goods in details if store(db, goods))
    db.close()
    print("details %d stored %d" % (len(details), stored))


if __name__ == "__main__":
    main()
